#include "protocol/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "protocol/frame.h"

namespace velmor::protocol {
namespace {

// A kept buffer that grew past this for one large frame is given back once the frame is done,
// so that an idle connection holds almost nothing.
constexpr std::size_t kKeptCapacityBytes = 4096;
// Room for the largest frame and a read's worth beyond an unfinished one.
constexpr std::size_t kInPlaceBufferBytes = 2 * (kFrameHeaderSize + kMaxFramePayload);

}  // namespace

core::Error FrameReader::finishPending(core::ByteView& data, const OnFrame& on_frame) {
  auto take = [&](std::size_t want) {
    std::size_t n = std::min(want - std::min(want, pending_.size()), data.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + n);
    data = data.subspan(n);
    return pending_.size() >= want;
  };
  if (!take(kFrameHeaderSize)) return {};
  if (!take(WholeFrameSize(pending_.data()))) return {};
  core::Error e = on_frame(pending_[0], core::ByteView(pending_).subspan(kFrameHeaderSize));
  pending_.clear();
  if (pending_.capacity() > kKeptCapacityBytes) core::Bytes().swap(pending_);
  return e;
}

core::Error FrameReader::Feed(core::ByteView data, const OnFrame& on_frame) {
  if (!pending_.empty()) {
    if (auto e = finishPending(data, on_frame)) return e;
    if (!pending_.empty()) return {};
  }
  while (data.size() >= kFrameHeaderSize) {
    std::size_t size = WholeFrameSize(data.data());
    if (data.size() < size) break;
    if (auto e = on_frame(data[0], data.subspan(kFrameHeaderSize, size - kFrameHeaderSize)))
      return e;
    data = data.subspan(size);
  }
  pending_.assign(data.begin(), data.end());
  return {};
}

std::span<std::uint8_t> InPlaceFrameReader::Space() {
  if (buffer_.empty()) buffer_.resize(kInPlaceBufferBytes);
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return std::span(buffer_).subspan(end_);
}

void InPlaceFrameReader::Filled(std::size_t n) { end_ += std::min(n, buffer_.size() - end_); }

}  // namespace velmor::protocol
