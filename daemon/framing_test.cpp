// Framing request records, fed from the test in chosen pieces.
#include "framing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace vetter {
namespace {

using Kind = Frame::Kind;

// Builds a record as a 20-byte header, the url, a NUL, the referrer and a NUL. For each of the
// three lengths -1 means "the true value"; other numbers, negative ones included, go into the
// header as given, so a test can make the header disagree with the body. record(1, "a") is 20 + 2
// + 1 = 23 bytes.
std::string record(uint32_t id, const std::string& url, const std::string& ref = "",
                   int32_t len = -1, int32_t url_len = -1, int32_t ref_len = -1) {
  std::string body = url + '\0' + ref + '\0';
  ur_req h{};
  h.url_len = url_len >= 0 || url_len < -1 ? url_len : static_cast<int32_t>(url.size() + 1);
  h.ref_len = ref_len >= 0 || ref_len < -1 ? ref_len : static_cast<int32_t>(ref.size() + 1);
  h.len = len != -1 ? len : static_cast<int32_t>(sizeof h + body.size());
  h.id = id;
  h.addr = 0x0100007f;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  return out + body;
}

// Feeds bytes as reads would deliver them: never more than the room left.
void feed(Framer& f, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = std::min(f.room(), bytes.size() - done);
    // With no room n would be 0 and the loop would never end. A failed ASSERT leaves only this
    // function; the calling test goes on.
    ASSERT_GT(n, 0u) << "buffer full";
    std::memcpy(f.space(), bytes.data() + done, n);
    f.commit(n);
    done += n;
  }
}

// Everything the framer hands out until it needs more bytes.
std::vector<Frame> take_all(Framer& f) {
  std::vector<Frame> out;
  if (!f.ready()) return out;
  for (Frame fr = f.take(); fr.kind != Kind::kNeedMore; fr = f.take()) {
    out.push_back(std::move(fr));
    // Both kinds end the stream, so take() is not called again after them. The check reads
    // out.back() because fr has just been moved from.
    if (out.back().kind == Kind::kZeroLength || out.back().kind == Kind::kUnframeable) break;
  }
  return out;
}

TEST(Framing, ARecordInPiecesIsTakenWhenItsLastByteArrives) {
  Framer f;
  const std::string r = record(7, "http://example.com/", "http://ref/");
  // Stops one byte short: the record is 20 + 20 + 12 = 52 bytes, so 51 go in singly and none of
  // them may yield a frame.
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    feed(f, r.substr(i, 1));
    ASSERT_TRUE(take_all(f).empty()) << "after byte " << i;
  }
  feed(f, r.substr(r.size() - 1));
  auto frames = take_all(f);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].kind, Kind::kRequest);
  EXPECT_EQ(std::string(frames[0].record, r.size()), r);
  RecordFields fields = record_fields(frames[0].record);
  EXPECT_STREQ(fields.url, "http://example.com/");
  EXPECT_STREQ(fields.referrer, "http://ref/");
  EXPECT_EQ(f.held(), 0u);
}

TEST(Framing, SeveralRecordsReadAtOnceAreAllTaken) {
  Framer f;
  // Two whole records of 23 bytes and the first 10 bytes of a third, which must stay held.
  feed(f, record(1, "a") + record(2, "b") + record(3, "c").substr(0, 10));
  auto frames = take_all(f);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, Kind::kRequest);
  EXPECT_EQ(frames[1].kind, Kind::kRequest);
  EXPECT_EQ(f.held(), 10u);
}

TEST(Framing, FourBytesOrFewerAreNotLookedAt) {
  Framer f;
  feed(f, std::string(4, '\0'));  // a complete length word of 0
  EXPECT_FALSE(f.ready());
  // The fifth byte makes the framer ready, and only then is the zero length reported.
  feed(f, std::string(1, '\0'));
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.take().kind, Kind::kZeroLength);
}

TEST(Framing, ARecordOfTheLongestLengthIsTakenAfterOthersFilledTheBuffer) {
  Framer f;
  // The header takes 20 bytes and the two NULs 2, so the whole record comes to exactly kMaxRecord.
  const std::string url(kMaxRecord - 20 - 2, 'u');
  const std::string r = record(9, url);
  ASSERT_EQ(r.size(), kMaxRecord);
  // Records that leave the longest one split at the buffer's end: its head
  // must move to the front to make room for its tail.
  const std::string small = record(8, "s");
  // Each small record is 23 bytes. The loop stops with fewer than kBufferSize - 10 bytes, so the
  // 10-byte head still fits, and at most 23 bytes are then left at the end.
  std::string before;
  while (before.size() + small.size() < Framer::kBufferSize - 10) before += small;
  feed(f, before + r.substr(0, 10));
  const size_t smalls = take_all(f).size();
  EXPECT_EQ(smalls, before.size() / small.size());
  feed(f, r.substr(10));
  auto frames = take_all(f);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, Kind::kRequest);
  EXPECT_EQ(std::string(frames[0].record, r.size()), r);
  // Once the last record is taken, the whole buffer is free again, not just the part behind it.
  EXPECT_EQ(f.room(), Framer::kBufferSize);
}

TEST(Framing, UnframeableLengthsStopTheStream) {
  // These lengths are negative or shorter than the 20-byte header. Zero is absent because it has a
  // kind of its own, kZeroLength.
  for (int32_t len : {1, 4, 19, -1, INT_MIN}) {
    SCOPED_TRACE(len);
    Framer f;
    std::string r = record(5, "x");
    // The length is the record's first field. It is overwritten here because record() would take
    // -1 as a request for the true length.
    std::memcpy(r.data(), &len, 4);
    feed(f, r);
    auto frames = take_all(f);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, Kind::kUnframeable);
    EXPECT_EQ(frames[0].len, len);
  }
}

TEST(Framing, FieldsThatDoNotFitAreAnsweredAndTheStreamGoesOn) {
  struct Case {
    const char* what;
    int32_t url_len, ref_len;
  };
  // The true values are url_len 2 and ref_len 1, in a record of 23 bytes with 3 for the texts. A
  // sum alone is not enough: 2 + -2 is 0, which would fit, and INT_MAX twice wraps to -2 in 32
  // bits.
  const Case cases[] = {
      {"negative url_len", -5, 1},         {"negative ref_len", 2, -2},
      {"url_len past len", 100, 1},        {"sum past len", 2, 3},
      {"sum overflows", INT_MAX, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Framer f;
    // The first record's len is right, so the framer can still find where the second begins.
    feed(f, record(11, "x", "", -1, c.url_len, c.ref_len) + record(12, "y"));
    auto frames = take_all(f);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, Kind::kMalformed);
    EXPECT_EQ(frames[0].id, 11u);
    EXPECT_EQ(frames[1].kind, Kind::kRequest);
    EXPECT_EQ(frames[1].id, 12u);
  }
}

TEST(Framing, ATextWithoutItsNulEndsAtItsField) {
  Framer f;
  // url_len 3 covers "abc" only; the referrer field is "d" without a NUL.
  std::string r = record(3, "abc", "", 20 + 4, 3, 1);
  // Cuts the 25 bytes to 24, leaving "abc" and one NUL, which the 'd' then replaces. The texts are
  // now "abcd" with no NUL at all.
  r.resize(24);
  r[23] = 'd';
  feed(f, r);
  auto frames = take_all(f);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].kind, Kind::kRequest);
  RecordFields fields = record_fields(frames[0].record);
  // Compared by size: reading up to a NUL would run on into the referrer and past the record.
  EXPECT_EQ(std::string(fields.url, fields.url_size), "abc");
  EXPECT_EQ(std::string(fields.referrer, fields.ref_size), "d");
}

TEST(Framing, ARecordLongerThanTheBufferIsDroppedThenAnswered) {
  Framer f;
  const std::string big = record(21, std::string(3 * kMaxRecord, 'b'));
  // The header alone, then the rest in reads of all the room there is.
  feed(f, big.substr(0, 6));
  EXPECT_TRUE(take_all(f).empty());  // the id is not complete yet
  feed(f, big.substr(6, 100));
  EXPECT_TRUE(take_all(f).empty());
  EXPECT_EQ(f.held(), 0u);  // dropped, not held
  // All but the last 7 bytes. The answer must wait for the record's end, so that the next record
  // is found at its right place.
  feed(f, big.substr(106, big.size() - 106 - 7));
  EXPECT_TRUE(take_all(f).empty());
  feed(f, big.substr(big.size() - 7) + record(22, "next"));
  auto frames = take_all(f);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, Kind::kOversized);
  EXPECT_EQ(frames[0].id, 21u);
  EXPECT_EQ(frames[1].kind, Kind::kRequest);
  EXPECT_EQ(frames[1].id, 22u);
}

// Whatever its neighbours, every record of one read is handed out in that
// same pass: nothing is left for a read that may never come.
TEST(Framing, EveryRecordHeldWholeInOneReadIsHandedOutAtOnce) {
  // Longer than kMaxRecord by 122 bytes, yet short enough to lie whole in the buffer beside small
  // neighbours.
  const std::string over = record(2, std::string(kMaxRecord + 100, 'o'));
  ASSERT_LT(over.size() + 100, Framer::kBufferSize);
  // Eight zero bytes, since four would not be looked at.
  std::string stop(8, '\0');
  std::string short_len = record(3, "x");
  const int32_t five = 5;
  // A length of 5 is below the header's 20. The record carries id 3, but the expected frame has id
  // 0: an unframeable record's id is not reported.
  std::memcpy(short_len.data(), &five, 4);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<Kind, uint32_t>> frames;
  };
  const Case cases[] = {
      {"over-long between good ones",
       record(1, "a") + over + record(3, "c"),
       {{Kind::kRequest, 1}, {Kind::kOversized, 2}, {Kind::kRequest, 3}}},
      {"over-long first, then good ones",
       over + record(3, "c") + record(4, "d"),
       {{Kind::kOversized, 2}, {Kind::kRequest, 3}, {Kind::kRequest, 4}}},
      {"over-long last", record(1, "a") + over, {{Kind::kRequest, 1}, {Kind::kOversized, 2}}},
      {"two over-long in a row",
       over + record(5, std::string(kMaxRecord + 1, 'p')) + record(6, "f"),
       {{Kind::kOversized, 2}, {Kind::kOversized, 5}, {Kind::kRequest, 6}}},
      {"a stop after good ones",
       record(1, "a") + record(2, "b") + stop,
       {{Kind::kRequest, 1}, {Kind::kRequest, 2}, {Kind::kZeroLength, 0}}},
      {"an unframeable record after good ones",
       record(1, "a") + short_len,
       {{Kind::kRequest, 1}, {Kind::kUnframeable, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Framer f;
    feed(f, c.bytes);
    std::vector<std::pair<Kind, uint32_t>> got;
    for (const Frame& fr : take_all(f)) got.emplace_back(fr.kind, fr.id);
    // Comparing the whole lists checks order and number too, so a frame left behind or handed out
    // twice fails.
    EXPECT_EQ(got, c.frames);
  }
}

}  // namespace
}  // namespace vetter
