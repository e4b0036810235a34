#pragma once
#include <QPoint>

#include <cstdint>
#include <memory>
#include <optional>

namespace kestrow::test {

// A small PipeWire video source that drives itself and attaches cursor metadata to every
// picture, as a compositor does for a screen-cast session in cursor mode "metadata": the pointer
// at `position` with its hot spot at (2, 3) of a 16 × 16 image, opaque red.
class PointerSource {
public:
    explicit PointerSource(QPoint position);
    ~PointerSource();
    PointerSource(const PointerSource&) = delete;
    PointerSource& operator=(const PointerSource&) = delete;

    // The node's id once PipeWire made it.
    std::optional<std::uint32_t> node();

    static constexpr int imageSide = 16;
    static constexpr QPoint hotSpot{2, 3};

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrow::test
