/*
 * Cuts a byte stream of length-prefixed frames at chosen places and checks that the assembler
 * returns the same frames wherever the cuts fall. Bytes enter either through Feed or by being
 * written straight into the space from Missing and confirmed with Filled, and finished frames are
 * drained with Next after each step. A frame is a three-byte big-endian length followed by its
 * payload.
 */
#include "zindle/socket/frame_assembler.h"

#include <gtest/gtest.h>

#include <numeric>

#include "test_support.h"

namespace zindle::socket {
namespace {

using testing::framed;

// Each frame gets its own seed, and the step of 7 repeats only after 256 bytes, so lost, swapped
// or shifted bytes show up in the comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Cuts must ascend and count the headers too. With sizes {3, 6} the second header occupies offsets
// 6 to 8, so cuts at 7 and 8 split it into single bytes.
struct CutCase {
  const char* name;
  std::vector<std::size_t> sizes;  // frame payload sizes
  std::vector<std::size_t> cuts;   // message boundaries (offsets into the stream)
};

class FrameAssemblerCuts : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrameAssemblerCuts, SameFramesWhateverTheCut) {
  const auto& c = GetParam();
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < c.sizes.size(); ++i)
    frames.push_back(pattern(c.sizes[i], static_cast<std::uint8_t>(i)));
  Bytes stream = framed(frames);
  std::vector<std::size_t> bounds = c.cuts;
  // The stream's end closes the last piece; with no cuts the whole stream arrives as one.
  bounds.push_back(stream.size());

  // Direct: inside a frame, each piece is written into Missing() as far as it reaches, the way
  // the read loop fills a large frame, and only the rest goes through Feed.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "fed");
    FrameAssembler a;
    std::vector<Bytes> got;
    std::size_t prev = 0;
    for (std::size_t b : bounds) {
      ASSERT_LE(b, stream.size());
      auto piece = ByteView(stream).subspan(prev, b - prev);
      prev = b;
      // In the 70000-byte case the first piece leaves 30003 payload bytes open, which the second
      // piece fills exactly. Feed then receives an empty piece and has to accept it.
      if (auto room = a.Missing(); direct && !room.empty()) {
        std::size_t n = std::min(room.size(), piece.size());
        std::copy_n(piece.begin(), n, room.begin());
        // The assembler cannot see the copy, so it must be told the count before Next is asked for
        // the frame.
        a.Filled(n);
        piece = piece.subspan(n);
        while (auto f = a.Next()) got.push_back(std::move(*f));
      }
      a.Feed(piece);
      while (auto f = a.Next()) got.push_back(std::move(*f));
    }
    EXPECT_EQ(got, frames);
    EXPECT_FALSE(a.HasPartialHeader());
    EXPECT_FALSE(a.InFrame());
    EXPECT_TRUE(a.Missing().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameAssemblerCuts,
                         ::testing::Values(CutCase{"one_message_two_frames", {5, 9}, {}},
                                           CutCase{"frame_over_three_messages", {20}, {2 + 3, 14}},
                                           CutCase{"header_alone_two_bytes", {4}, {2}},
                                           CutCase{"header_one_then_two_bytes", {4, 1}, {1, 3}},
                                           CutCase{"second_header_split", {3, 6}, {7, 8}},
                                           CutCase{"empty_frames", {0, 0, 2}, {}},
                                           CutCase{"empty_frame_header_split", {0, 1}, {1}},
                                           CutCase{"cut_right_after_header", {10}, {3}},
                                           CutCase{"every_byte", {3, 0, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                           CutCase{"big_frame_cut_in_payload", {70000, 1}, {40000, 70003}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FrameAssembler, MessageEndingInsideALengthPrefixIsReported) {
  FrameAssembler a;
  // Two of the three length bytes; the 0x02 that follows completes a length of 2.
  Bytes part{0x00, 0x00};
  a.Feed(part);
  EXPECT_FALSE(a.Next());
  EXPECT_TRUE(a.HasPartialHeader());
  Bytes rest{0x02, 0xAA, 0xBB};
  a.Feed(rest);
  auto f = a.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Bytes{0xAA, 0xBB}));
  EXPECT_FALSE(a.HasPartialHeader());
}

TEST(FrameAssembler, LargestLengthIsBufferedNotRejected) {
  FrameAssembler a;
  // Announces 16777215 payload bytes and supplies one, so the assembler must simply wait for more.
  Bytes head{0xFF, 0xFF, 0xFF, 0x01};
  a.Feed(head);
  EXPECT_FALSE(a.Next());
  EXPECT_TRUE(a.InFrame());
}

}  // namespace
}  // namespace zindle::socket
