/* Loaded by the library-loading tests: one exported function with a known result. */
__declspec(dllexport) int kov_test_add(int a, int b) {
    return a + b;
}
