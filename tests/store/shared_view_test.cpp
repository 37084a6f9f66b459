// The shared view of a registry built directly: what a reader finds in the
// segments the registry hands out (every value, the name, the slot's serial
// as variables come and go, growth into new segments), and reads under the
// sequence lock while threads write, which must never show a torn value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/view_layout.h"
#include "platform/sealed_memory.h"
#include "record.h"
#include "store/registry.h"

namespace {

namespace c = varstore::common;

// The record goes in with id 0 and CreateVar writes the new id into it, so the id is read only
// after the call. A failed creation marks the test as failed but still returns whatever id the
// record holds.
int create(CVarManage &reg, const char *name, const char *init) {
  var_info info = test_support::make_record(name, "", init, 0, 0);
  EXPECT_EQ(reg.CreateVar(&info), VAR_OK);
  return info.id;
}

// A reader's mapping of every segment the registry hands out.
class Mapped {
 public:
  // Walks the segment numbers from 0 until the registry answers with a negative descriptor. Only
  // segments that exist at this moment are mapped, so a test that makes the registry grow needs a
  // second Mapped to reach the new ones.
  explicit Mapped(CVarManage &reg) {
    for (int i = 0;; ++i) {
      const int fd = reg.ViewSegmentFd(i);
      if (fd < 0) break;
      Segment s;
      s.base = varstore::platform::map_sealed_for_reading(fd, c::segment_bytes(i), &s.size);
      // A mapping stays valid without its descriptor; kept open, each Mapped would leak one
      // descriptor per segment.
      close(fd);
      EXPECT_NE(s.base, nullptr) << "segment " << i;
      segments_.push_back(s);
    }
  }
  ~Mapped() {
    for (const Segment &s : segments_) varstore::platform::unmap_for_reading(s.base, s.size);
  }
  size_t segments() const { return segments_.size(); }
  const char *header() const { return segments_.at(0).base; }
  // The index counts slots across all segments, and slot_place turns it into a segment and a byte
  // offset. An index in a segment that was not mapped makes at() throw instead of reading foreign
  // memory.
  const char *slot(uint32_t index) const {
    const c::SlotPlace place = c::slot_place(index);
    return segments_.at(place.segment).base + place.offset;
  }
  uint32_t slot_count() const { return c::load_acquire<uint32_t>(header() + c::kViewSlotCountAt); }
  c::SlotCopy read(uint32_t index) const {
    c::SlotCopy copy;
    // A copy can fail while a writer is in the slot, so this spins until one attempt succeeds. It
    // has no time limit: a slot left in the middle of a write would hang the test.
    while (!c::try_copy_slot(slot(index), &copy, true)) {
    }
    return copy;
  }
  // The slot of the live variable of that name, or -1.
  int find(const std::string &name) const {
    for (uint32_t i = 0; i < slot_count(); ++i) {
      const c::SlotCopy copy = read(i);
      // A free slot is skipped before its name is looked at, so leftovers of a removed variable
      // cannot match.
      if (copy.type != c::kSlotFree && name == copy.name) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  struct Segment {
    const char *base = nullptr;
    size_t size = 0;
  };
  std::vector<Segment> segments_;
};

// A real travels as its bit pattern in the integer field, so the bytes are copied, not converted.
// For 2.5 the field holds 0x4004000000000000, which a plain cast would turn into about 4.6e18.
double real_of(const c::SlotCopy &copy) {
  double d;
  std::memcpy(&d, &copy.number, sizeof d);
  return d;
}

TEST(SharedView, EachSlotHoldsItsVariablesNameIdTypeAndValue) {
  CVarManage reg;
  // The two variables take different paths: opening the view must fill a slot for this one, while
  // the later one gets its slot at creation.
  const int before = create(reg, "made_before", "7");  // before the view opened
  ASSERT_TRUE(reg.OpenView());
  const int after = create(reg, "made_after", "x");
  Mapped view(reg);
  EXPECT_EQ(c::load_relaxed<uint64_t>(view.header() + c::kViewMagicAt), c::kViewMagic);
  EXPECT_EQ(c::load_relaxed<uint64_t>(view.header() + c::kViewBootAt), reg.changes().run_id());

  cpvar *a = reg.FindVarById(before);
  const int slot_a = view.find("made_before");
  ASSERT_GE(slot_a, 0);
  EXPECT_EQ(view.read(slot_a).id, before);

  // Only the field that fits the type is compared; the other values in a row are fillers.
  struct Case {
    std::function<void()> write;
    int32_t type;
    int64_t number;
    double real;
    std::string text;
  };
  // The cases run in order on one variable, so each also checks the change of type from the case
  // before. The 300 letters must come back cut to VAR_TEXT_SIZE - 1, which leaves room for the
  // terminator.
  const Case cases[] = {
      {[&] { a->seti(-5); }, VAR_TYPE_INT, -5, 0, ""},
      {[&] { a->setd(2.5); }, VAR_TYPE_DOUBLE, 0, 2.5, ""},
      {[&] { a->setd(3.0); }, VAR_TYPE_INT, 3, 0, ""},  // a whole real is kept as an integer
      {[&] { a->sets("hello"); }, VAR_TYPE_STRING, 0, 0, "hello"},
      {[&] { a->sets("12"); }, VAR_TYPE_INT, 12, 0, ""},
      {[&] { a->sets(std::string(300, 'z').c_str()); }, VAR_TYPE_STRING, 0, 0,
       std::string(VAR_TEXT_SIZE - 1, 'z')},
      {[&] {
         // Starting from 0, the wait is expected to leave 1, and that change must reach the slot
         // just as a set does.
         a->sets("0");
         a->wait(0);
       },
       VAR_TYPE_INT, 1, 0, ""},
  };
  uint64_t version = view.read(slot_a).version;
  for (const Case &k : cases) {
    k.write();
    const c::SlotCopy got = view.read(slot_a);
    EXPECT_EQ(got.type, k.type) << k.text;
    EXPECT_GT(got.version, version) << "every change moves the version";
    // In a sequence lock an odd version marks a write under way, so a finished copy must carry an
    // even one.
    EXPECT_EQ(got.version % 2, 0u);
    version = got.version;
    if (k.type == VAR_TYPE_INT) {
      EXPECT_EQ(got.number, k.number);
    } else if (k.type == VAR_TYPE_DOUBLE) {
      EXPECT_EQ(real_of(got), k.real);
    } else {
      EXPECT_EQ(got.text, k.text);
    }
  }

  const int slot_b = view.find("made_after");
  ASSERT_GE(slot_b, 0);
  EXPECT_EQ(view.read(slot_b).id, after);
  EXPECT_EQ(std::string(view.read(slot_b).text), "x");

  // A rename shows at once and counts as a change of the directory.
  const uint64_t directory = c::load_acquire<uint64_t>(view.header() + c::kViewDirectoryAt);
  var_info renamed = test_support::make_record("renamed", "", "x", after, 0);
  ASSERT_EQ(reg.UpdateVar(&renamed), VAR_OK);
  EXPECT_EQ(std::string(view.read(slot_b).name), "renamed");
  EXPECT_GT(c::load_acquire<uint64_t>(view.header() + c::kViewDirectoryAt), directory);
}

TEST(SharedView, AClearFreesEverySlotAndANewVariableTakesOneWithANewSerial) {
  CVarManage reg;
  ASSERT_TRUE(reg.OpenView());
  create(reg, "first", "1");
  Mapped view(reg);
  const int slot = view.find("first");
  ASSERT_GE(slot, 0);
  // The slot number alone cannot tell the two variables apart, because the second one lands in the
  // same slot. The serial is kept here to show that it differs after the reuse.
  const uint32_t serial = view.read(slot).serial;
  reg.Clear();
  EXPECT_EQ(view.read(slot).type, c::kSlotFree);
  EXPECT_EQ(view.find("first"), -1);
  create(reg, "second", "2");
  EXPECT_EQ(view.find("second"), slot) << "a freed slot is given again";
  EXPECT_NE(view.read(slot).serial, serial) << "a reader's handle of first must see the change";
}

TEST(SharedView, GrowsIntoNewSegmentsWithoutMovingTheFirst) {
  CVarManage reg;
  ASSERT_TRUE(reg.OpenView());
  Mapped early(reg);
  ASSERT_EQ(early.segments(), 1u);
  // The three segments expected below mean that they are not all of one size: with 64 slots in
  // each, for example, 197 variables would need four.
  const int total = static_cast<int>(c::kFirstSegmentSlots) * 3 + 5;  // into segment 2
  for (int i = 0; i < total; ++i) create(reg, ("v" + std::to_string(i)).c_str(), "0");
  // Read through the mapping made before the growth: the header is shared memory, so an old reader
  // learns from it that there are more segments to map.
  EXPECT_EQ(c::load_acquire<uint32_t>(early.header() + c::kViewSegmentsAt), 3u)
      << "what the first mapping reads tells of the new segments";
  Mapped late(reg);
  ASSERT_EQ(late.segments(), 3u);
  const std::string last = "v" + std::to_string(total - 1);
  const int slot = late.find(last);
  ASSERT_GE(slot, static_cast<int>(c::segment_base(2)));
  // Written after the late mapping was made, so finding 99 there shows that the mapping follows
  // the registry and is no copy of an earlier state.
  reg.FindVarByName(last.c_str())->seti(99);
  EXPECT_EQ(late.read(slot).number, 99);
  EXPECT_EQ(early.read(0).id, late.read(0).id) << "the first segment stays where it was";
}

TEST(SharedView, ClosingTellsReadersAndTheirMappingStaysReadable) {
  // Held by pointer so that the test can destroy the registry while the mapping is still in use.
  auto reg = std::make_unique<CVarManage>();
  ASSERT_TRUE(reg->OpenView());
  create(*reg, "kept", "5");
  Mapped view(*reg);
  reg->CloseView();
  EXPECT_EQ(c::load_acquire<uint32_t>(view.header() + c::kViewClosedAt), 1u);
  EXPECT_LT(reg->ViewSegmentFd(0), 0) << "a closed view hands out nothing";
  reg.reset();
  EXPECT_EQ(view.read(0).number, 5) << "the reader's pages outlive the store";
}

// Writers change texts whose every character and length follow from one
// number, and integers; readers check each copy they make.  A torn read (a
// copy that mixes two writes) breaks the rule.
TEST(SharedView, ReadersNeverSeeATornValueWhileThreadsWrite) {
  CVarManage reg;
  ASSERT_TRUE(reg.OpenView());
  const int id = create(reg, "busy", "0");
  Mapped view(reg);
  const int slot = view.find("busy");
  ASSERT_GE(slot, 0);
  cpvar *cell = reg.FindVarById(id);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        // As 26 is even, writer 0 uses only even k and writer 1 only odd k, so the two never write
        // the same value. For n = 4 and w = 1, k is 9 and the text is 91 times 'j'; for n = 3 and
        // w = 1, k is 7 and the integer is 7007.
        const int k = (n * 2 + w) % 26;
        // Every third write is an integer, so the type changes under the reader too, not just the
        // contents.
        if (n % 3 == 0) {
          cell->seti(k * 1000 + k);
        } else {
          cell->sets(
              std::string(static_cast<size_t>(10 + k * 9), static_cast<char>('a' + k)).c_str());
        }
      }
    });
  }
  int texts = 0, numbers = 0;
  uint64_t last_version = 0;
  for (int i = 0; i < 200000 && !HasFailure(); ++i) {
    const c::SlotCopy got = view.read(slot);
    // Equal versions are fine, since the reader can copy the slot twice between two writes.
    ASSERT_GE(got.version, last_version) << "versions never go back";
    last_version = got.version;
    if (got.type == VAR_TYPE_INT) {
      ++numbers;
      const int64_t k = got.number / 1000;
      if (got.number != 0) {
        ASSERT_EQ(got.number, k * 1000 + k);
      }
    } else {
      ASSERT_EQ(got.type, VAR_TYPE_STRING);
      ++texts;
      const std::string text = got.text;
      ASSERT_FALSE(text.empty());
      const int k = text[0] - 'a';
      // The first letter fixes the whole text: 'b' means k = 1 and 19 letters. A wrong length or a
      // foreign letter further on shows a mix of two writes.
      ASSERT_EQ(text, std::string(static_cast<size_t>(10 + k * 9), text[0]));
    }
  }
  // The writers loop until they see this flag, so it must be set before the joins.
  stop = true;
  for (auto &t : writers) t.join();
  EXPECT_GT(texts + numbers, 0);
}

// With a slot, a handle's geti and getd read it without the value lock:
// they must give what the cell holds, for every type, and never a value
// that no write made while threads write.
TEST(SharedView, HandleReadsThroughTheSlotAgreeWithTheCell) {
  // The registry without a view answers from the cell and serves as the reference for the one with
  // a view.
  CVarManage plain, viewed;
  ASSERT_TRUE(viewed.OpenView());
  cpvar *a = plain.FindVarById(create(plain, "a", "0"));
  cpvar *b = viewed.FindVarById(create(viewed, "a", "0"));
  // Only agreement is checked, not a particular result. The list includes fractions, 5e9, which is
  // beyond a 32-bit integer, a text that is no number and an empty one.
  for (const char *text : {"42", "-3", "2.75", "-0.5", "1e9", "5e9", "text", ""}) {
    a->sets(text);
    b->sets(text);
    EXPECT_EQ(b->geti(), a->geti()) << text;
    EXPECT_EQ(b->getd(), a->getd()) << text;
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      // With k below 1000 the last three digits repeat the thousands: 7007 gives 7 both ways,
      // while a mixed 12007 would give 7 and 12. The real adds a half that geti must drop, as 7008
      // would break the rule.
      const int k = n % 1000;
      if (n % 2 == 0) {
        b->seti(k * 1000 + k);
      } else {
        b->setd(k * 1000 + k + 0.5);
      }
    }
  });
  for (int i = 0; i < 200000 && !HasFailure(); ++i) {
    const int32_t got = b->geti();
    ASSERT_EQ(got % 1000, got / 1000) << got;
    // This second read may meet a later write than geti did, so each result is checked on its own
    // and never against the other.
    const double real = b->getd();
    const auto whole = static_cast<int32_t>(real);
    ASSERT_EQ(whole % 1000, whole / 1000) << real;
  }
  stop = true;
  writer.join();
}

}  // namespace
