// Overwriting buffers that held secrets (PINs, their digests, settings text) before their
// memory is released, in a way the optimiser may not remove. Shared by the engine and the
// front ends' configuration code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kov {

// Sets size bytes at data to zero. Never elided: the writes go through a volatile pointer.
inline void SecureWipe(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

// A byte or UTF-16 work buffer that wipes its whole capacity when it is destroyed.
template <typename T>
class WipedBuffer {
  public:
    explicit WipedBuffer(std::size_t count) : data_(count, T{}) {}
    ~WipedBuffer() { SecureWipe(data_.data(), data_.capacity() * sizeof(T)); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;

    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }

  private:
    std::vector<T> data_;
};

}  // namespace kov
