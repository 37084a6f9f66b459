// The encodings that the web face's event streams share: a message met again
// is not encoded again, a message that only looks alike (same run, first seq
// and size, other bytes) gets its own text, and the kept encodings stay
// within their bound.
#include "event_encoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/event_format.h"
#include "event_json.h"
#include "varstore/varstore.h"

namespace {

using varstore::events::RecordView;
using varstore::vard::http::EncodedEvents;
using varstore::vard::http::EventEncodings;

constexpr std::uint64_t kRun = 7;

// An "events" payload of value records of `name`, seqs from `seq` on.
std::string payload(std::uint64_t seq, const std::string &value, int records = 3) {
  std::string out;
  for (int i = 0; i < records; ++i) {
    RecordView r;
    r.kind = varstore::events::kKindValue;
    r.seq = seq + static_cast<std::uint64_t>(i);
    r.time_ns = 1000 + i;
    r.id = 5 + i;
    r.type = VAR_TYPE_INT;
    r.skipped = static_cast<std::uint32_t>(i);
    r.name = "speed";
    r.value = value;
    varstore::events::append_record(out, r);
  }
  return out;
}

// What a stream that encodes on its own would send for the payload.
std::string expected_json(const std::string &records, std::uint64_t run) {
  std::string text;
  std::size_t at = 0;
  RecordView r;
  while (varstore::events::read_record(records, at, r)) {
    varstore::vard::http::append_record_json(text, r, run);
  }
  return text;
}

TEST(EventEncodings, AMessageMetAgainIsSharedAndAsIfEncodedAlone) {
  EventEncodings encodings;
  const std::string records = payload(100, "41");
  const auto first = encodings.encode(records, kRun);
  EXPECT_EQ(encodings.encode(records, kRun), first);
  ASSERT_EQ(first->records.size(), 3u);
  EXPECT_EQ(first->json, expected_json(records, kRun));
  EXPECT_EQ(first->skipped, 0u + 1u + 2u);
  EXPECT_EQ(first->records[2].resume_id, 102u);
  EXPECT_EQ(first->record_json(1).front(), '{');
  EXPECT_EQ(first->record_json(1).back(), '}');
}

TEST(EventEncodings, AMessageThatOnlyLooksAlikeGetsItsOwnText) {
  // Same first seq and size: another value of the same width, or another run.
  EventEncodings encodings;
  const std::string records = payload(100, "41");
  const auto first = encodings.encode(records, kRun);
  for (const auto &[other, run] : {std::pair{payload(100, "42"), kRun}, {records, kRun + 1}}) {
    const auto encoded = encodings.encode(other, run);
    EXPECT_NE(encoded, first);
    EXPECT_EQ(encoded->json, expected_json(other, run));
  }
  EXPECT_EQ(encodings.encode(records, kRun)->json, first->json);
}

TEST(EventEncodings, KeptEncodingsStayWithinTheirBound) {
  EventEncodings encodings;
  std::weak_ptr<const EncodedEvents> oldest = encodings.encode(payload(1, "1", 50), kRun);
  const std::size_t each = oldest.lock()->bytes();
  // Twice the bound in distinct messages: the oldest is let go.
  for (std::uint64_t seq = 100; seq < 100 + 2 * EventEncodings::kBudget / each; ++seq) {
    encodings.encode(payload(seq, "1", 50), kRun);
  }
  EXPECT_TRUE(oldest.expired());
}

}  // namespace
