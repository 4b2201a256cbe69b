// A byte buffer placed so that its last byte is the last byte before an inaccessible
// page (and its first byte right after one, when `guardFront` is set): a read or write
// one byte outside the buffer faults at once, sanitizer or not.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace clarivex::testing {

class GuardedBuffer {
public:
    enum class Guard { Back, Front };

    explicit GuardedBuffer(size_t size, Guard guard = Guard::Back, uint8_t fill = 0)
        : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t dataPages = (size + page - 1) / page;
        mappedSize_ = (dataPages + 2) * page;
        void* base = mmap(nullptr, mappedSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        base_ = static_cast<uint8_t*>(base);
        mprotect(base_ + page, dataPages * page, PROT_READ | PROT_WRITE);
        // Against the back guard page, or right after the front one.
        data_ = (guard == Guard::Back) ? base_ + page + dataPages * page - size : base_ + page;
        if (size) std::memset(data_, fill, size);
    }
    ~GuardedBuffer() {
        if (base_) munmap(base_, mappedSize_);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool ok() const { return base_ != nullptr; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mappedSize_ = 0;
};

}  // namespace clarivex::testing
