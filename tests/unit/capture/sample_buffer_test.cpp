#include "capture/sample_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace capture {
namespace {

std::vector<float> contents(SampleBuffer& b) {
  std::vector<float> out;
  b.drain_into(out);
  return out;
}

TEST(SampleBuffer, DownMix) {
  struct Case {
    const char* name;
    std::vector<float> data;
    bool null_data;
    std::size_t frames;
    unsigned channels;
    bool silent;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"mono copied", {0.1f, -0.2f, 1.5f}, false, 3, 1, false, {0.1f, -0.2f, 1.5f}},
      {"stereo mean", {0.25f, 0.75f, -1.0f, 0.5f}, false, 2, 2, false, {0.5f, -0.25f}},
      {"six channels",
       {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0.6f},
       false,
       2,
       6,
       false,
       {21.0f / 6.0f, 0.6f / 6.0f}},
      {"silent flag", {0.9f, 0.9f, 0.9f, 0.9f}, false, 2, 2, true, {0.0f, 0.0f}},
      {"null data", {}, true, 3, 2, false, {0.0f, 0.0f, 0.0f}},
      {"no frames", {0.5f, 0.5f}, false, 0, 2, false, {}},
      {"no clamping", {2.0f, 4.0f}, false, 1, 2, false, {3.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleBuffer b;
    b.append_packet(c.null_data ? nullptr : c.data.data(), c.frames, c.channels, c.silent);
    EXPECT_EQ(b.size(), c.want.size());
    EXPECT_EQ(contents(b), c.want);
  }
}

TEST(SampleBuffer, SumsInChannelOrderInFloat) {
  // 1e8 + 1 - 1e8 in float loses the 1 when summed left to right; a double sum would keep it.
  const float frame[] = {1e8f, 1.0f, -1e8f};
  SampleBuffer b;
  b.append_packet(frame, 1, 3, false);
  float sum = 0.0f;
  for (float v : frame) sum += v;
  EXPECT_EQ(contents(b), (std::vector<float>{sum / 3.0f}));
  EXPECT_EQ(sum, 0.0f);
}

TEST(SampleBuffer, PacketsAppendInOrderAndDrainTakesEverything) {
  SampleBuffer b;
  const float a[] = {1, 2};
  const float c[] = {3, 5};
  b.append_packet(a, 2, 1, false);
  b.append_packet(c, 1, 2, false);
  std::vector<float> block{42.0f};  // whatever the consumer held is dropped
  b.drain_into(block);
  EXPECT_EQ(block, (std::vector<float>{1, 2, 4}));
  EXPECT_EQ(b.size(), 0u);
  b.drain_into(block);
  EXPECT_TRUE(block.empty());
}

TEST(SampleBuffer, DrainExchangesStorage) {
  SampleBuffer b;
  std::vector<float> packet(1000, 0.5f);
  b.append_packet(packet.data(), packet.size(), 1, false);
  std::vector<float> block;
  block.reserve(4096);
  const float* consumer_storage = block.data();
  b.drain_into(block);
  ASSERT_EQ(block.size(), 1000u);
  // The consumer's storage went to the buffer: appending fits without a new allocation and
  // the next drain hands that same storage back.
  b.append_packet(packet.data(), packet.size(), 1, false);
  std::vector<float> next;
  b.drain_into(next);
  EXPECT_EQ(next.data(), consumer_storage);
  EXPECT_GE(next.capacity(), 4096u);
}

}  // namespace
TEST(SampleBuffer, ABreakIsReportedWithTheFirstPacketAfterIt) {
  SampleBuffer b;
  std::vector<float> block;
  const float one[2] = {0.5f, 0.5f};
  b.append_packet(one, 1, 2, false);
  b.mark_break();
  // The old stream's samples alone: the break has not been followed by audio yet.
  EXPECT_FALSE(b.drain_into(block));
  EXPECT_FALSE(b.drain_into(block)) << "nothing came after the break";
  b.append_packet(one, 1, 2, false);
  EXPECT_TRUE(b.drain_into(block));
  EXPECT_EQ(block.size(), 1u);
  b.append_packet(one, 1, 2, false);
  EXPECT_FALSE(b.drain_into(block)) << "reported once";
}

}  // namespace capture
