#pragma once
// One descriptor kept in reserve (on /dev/null), so that a process out of descriptors can still
// take one waiting connection off its listening queue, and close it, instead of leaving it there.
namespace kestrow::server {

class SpareDescriptor {
public:
    SpareDescriptor() { restore(); }
    ~SpareDescriptor() { release(); }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // Frees the descriptor for someone else's use.
    void release();
    // Takes a descriptor again; false when none is free.
    bool restore();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace kestrow::server
