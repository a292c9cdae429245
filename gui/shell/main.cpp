#include "format_app.h"

int main(int argc, char** argv) {
    CFormatApp app(argc, argv);
    return app.Run();
}
