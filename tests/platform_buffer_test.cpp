// SPDX-License-Identifier: Apache-2.0
// Media buffers and strong references: the valid range, the integer slot,
// the buffer's message, and destruction through the last strong reference.
#include <media/stagefright/foundation/ABuffer.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorin {
namespace test {
namespace {

// Records its hooks and its destruction in a journal that outlives it.
class Recorded : public android::RefBase {
 public:
  explicit Recorded(std::vector<std::string>* journal) : mJournal(journal) {}
  ~Recorded() override { mJournal->push_back("destroyed"); }

 protected:
  void onFirstRef() override { mJournal->push_back("first ref"); }
  void onLastStrongRef(const void*) override { mJournal->push_back("last strong ref"); }

 private:
  std::vector<std::string>* mJournal;
};

class PlatformBufferTest : public ::testing::Test {
 protected:
  std::vector<std::string> journal;
  bool destroyed() const { return !journal.empty() && journal.back() == "destroyed"; }
};

TEST_F(PlatformBufferTest, NewBufferSpansItsCapacityWithSlotZero) {
  android::sp<android::ABuffer> buffer = new android::ABuffer(4096);
  EXPECT_EQ(4096u, buffer->capacity());
  EXPECT_EQ(4096u, buffer->size());
  EXPECT_EQ(0u, buffer->offset());
  EXPECT_EQ(buffer->base(), buffer->data());
  EXPECT_EQ(0, buffer->int32Data());
}

TEST_F(PlatformBufferTest, SetRangeMovesDataButNotBase) {
  android::sp<android::ABuffer> buffer = new android::ABuffer(100);
  uint8_t* base = buffer->base();
  const struct { size_t offset, size; } kRanges[] = {{0, 0}, {10, 20}, {0, 100}, {100, 0}, {99, 1}};
  for (const auto& range : kRanges) {
    SCOPED_TRACE(testing::Message() << range.offset << "+" << range.size);
    buffer->setRange(range.offset, range.size);
    EXPECT_EQ(range.offset, buffer->offset());
    EXPECT_EQ(range.size, buffer->size());
    EXPECT_EQ(base, buffer->base());
    EXPECT_EQ(base + range.offset, buffer->data());
    EXPECT_EQ(100u, buffer->capacity());
  }
  // The whole capacity is writable storage.
  buffer->setRange(0, 100);
  for (size_t i = 0; i < 100; ++i) buffer->data()[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(99, buffer->base()[99]);
}

TEST_F(PlatformBufferTest, IntegerSlotHoldsAnySigned32BitValue) {
  android::sp<android::ABuffer> buffer = new android::ABuffer(4);
  for (int32_t value : {1, -1, INT32_MIN, INT32_MAX, 0}) {
    buffer->setInt32Data(value);
    EXPECT_EQ(value, buffer->int32Data());
  }
}

TEST_F(PlatformBufferTest, CopyMoveAssignAndClearDriveTheCount) {
  auto* object = new Recorded(&journal);
  android::sp<Recorded> first = object;
  EXPECT_EQ(1, object->getStrongCount());
  {
    android::sp<Recorded> copy = first;
    EXPECT_EQ(2, object->getStrongCount());
    android::sp<Recorded> moved = std::move(copy);
    EXPECT_EQ(2, object->getStrongCount());
    // What a move leaves behind is the point here.
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_TRUE(copy.get() == nullptr);
    EXPECT_TRUE(moved == first);
    android::sp<Recorded> assigned;
    assigned = moved;
    EXPECT_EQ(3, object->getStrongCount());
    const android::sp<Recorded>& itself = assigned;
    assigned = itself;  // self-assignment keeps the count
    EXPECT_EQ(3, object->getStrongCount());
    assigned.clear();
    EXPECT_TRUE(assigned == nullptr);
    EXPECT_EQ(2, object->getStrongCount());
  }
  EXPECT_EQ(1, object->getStrongCount());
  EXPECT_FALSE(destroyed());
  EXPECT_EQ(object, first.get());
  EXPECT_EQ(object, &*first);
  first.clear();
  EXPECT_EQ((std::vector<std::string>{"first ref", "last strong ref", "destroyed"}), journal);
}

TEST_F(PlatformBufferTest, LastOfSeveralHoldersDestroysOnce) {
  std::vector<android::sp<Recorded>> holders(5, android::sp<Recorded>(new Recorded(&journal)));
  EXPECT_EQ(5, holders[0]->getStrongCount());
  while (holders.size() > 1) {
    holders.pop_back();
    EXPECT_FALSE(destroyed());
  }
  holders[0] = nullptr;
  EXPECT_TRUE(destroyed());
  EXPECT_EQ(1, std::count(journal.begin(), journal.end(), "destroyed"));
}

TEST_F(PlatformBufferTest, ReassignmentReleasesTheOldObject) {
  std::vector<std::string> otherJournal;
  android::sp<Recorded> holder = new Recorded(&journal);
  holder = new Recorded(&otherJournal);
  EXPECT_TRUE(destroyed());
  EXPECT_EQ(1, holder->getStrongCount());
  android::sp<Recorded> moveSource = new Recorded(&journal);
  holder = std::move(moveSource);
  EXPECT_EQ("destroyed", otherJournal.back());
}

TEST_F(PlatformBufferTest, ManualIncAndDecStrongDeleteThroughVirtualDestructor) {
  android::RefBase* object = new Recorded(&journal);
  object->incStrong(this);
  object->incStrong(&journal);
  object->decStrong(&journal);
  EXPECT_FALSE(destroyed());
  object->decStrong(this);
  EXPECT_TRUE(destroyed());
}

TEST_F(PlatformBufferTest, MessageHoldsOneTypedValuePerName) {
  android::sp<android::AMessage> message = new android::AMessage();
  message->setInt32("a", -7);
  message->setInt64("b", INT64_MIN);
  message->setInt64("rx-original-size-and-more", 1);  // longer than any short-string storage
  EXPECT_EQ(3u, message->countEntries());

  int32_t small = 99;
  int64_t large = 99;
  EXPECT_TRUE(message->findInt32("a", &small));
  EXPECT_EQ(-7, small);
  EXPECT_TRUE(message->findInt64("b", &large));
  EXPECT_EQ(INT64_MIN, large);
  EXPECT_TRUE(message->findInt64("rx-original-size-and-more", &large));
  EXPECT_EQ(1, large);

  // The other type, a prefix or an absent name: false, the value untouched.
  small = 99;
  large = 99;
  EXPECT_FALSE(message->findInt64("a", &large));
  EXPECT_FALSE(message->findInt32("b", &small));
  EXPECT_FALSE(message->findInt32("", &small));
  EXPECT_FALSE(message->findInt64("rx-original-size", &large));
  EXPECT_EQ(99, small);
  EXPECT_EQ(99, large);

  // Setting a name again replaces value and type.
  message->setInt64("a", INT64_MAX);
  EXPECT_FALSE(message->findInt32("a", &small));
  EXPECT_TRUE(message->findInt64("a", &large));
  EXPECT_EQ(INT64_MAX, large);
  EXPECT_EQ(3u, message->countEntries());
}

TEST_F(PlatformBufferTest, StringsAreTypedValuesLikeTheIntegers) {
  android::sp<android::AMessage> message = new android::AMessage();
  const std::string withNul("a\0b", 3);
  message->setString("source", "[2001:db8::1]:5004");
  message->setString("bytes", withNul);
  message->setInt32("n", 3);
  std::string text = "untouched";
  EXPECT_TRUE(message->findString("source", &text));
  EXPECT_EQ("[2001:db8::1]:5004", text);
  EXPECT_TRUE(message->findString("bytes", &text));
  EXPECT_EQ(withNul, text);

  text = "untouched";
  int32_t small = 0;
  EXPECT_FALSE(message->findString("n", &text)) << "an integer is no string";
  EXPECT_FALSE(message->findInt32("source", &small)) << "nor a string an integer";
  EXPECT_EQ("untouched", text);

  message->setInt32("source", 1);
  EXPECT_FALSE(message->findString("source", &text));
  message->setString("n", "");
  EXPECT_TRUE(message->findString("n", &text));
  EXPECT_EQ("", text);
  EXPECT_EQ(3u, message->countEntries());

  // Refilled after a clear, with a string of the same length: the one the
  // entry held before is overwritten, not kept beside it.
  message->clear();
  message->setString("source", "[2001:db8::2]:5004");
  EXPECT_TRUE(message->findString("source", &text));
  EXPECT_EQ("[2001:db8::2]:5004", text);
  EXPECT_FALSE(message->findString("bytes", &text));
}

TEST_F(PlatformBufferTest, ClearedMessageKnowsNoEarlierName) {
  android::sp<android::AMessage> message = new android::AMessage();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int32_t value = 0;
    EXPECT_FALSE(message->findInt32("first", &value));
    EXPECT_FALSE(message->findInt32("second", &value));
    // Each round sets the names in another order and another subset.
    if (round != 1) message->setInt32("first", round);
    message->setInt32("second", 10 + round);
    EXPECT_EQ(round != 1 ? 2u : 1u, message->countEntries());
    EXPECT_EQ(round != 1, message->findInt32("first", &value));
    EXPECT_TRUE(message->findInt32("second", &value));
    EXPECT_EQ(10 + round, value);
    message->clear();
    EXPECT_EQ(0u, message->countEntries());
  }
}

TEST_F(PlatformBufferTest, MetaIsCreatedOnceAndLivesWhileAnyoneHoldsIt) {
  android::sp<android::ABuffer> buffer = new android::ABuffer(16);
  android::sp<android::AMessage> meta = buffer->meta();
  ASSERT_TRUE(meta != nullptr);
  EXPECT_TRUE(meta == buffer->meta());
  EXPECT_EQ(2, meta->getStrongCount()) << "the buffer's reference and ours";
  meta->setInt32("seen", 1);
  buffer.clear();
  EXPECT_EQ(1, meta->getStrongCount());
  int32_t value = 0;
  EXPECT_TRUE(meta->findInt32("seen", &value));
}

using PlatformBufferDeathTest = PlatformBufferTest;

TEST_F(PlatformBufferDeathTest, RangeBeyondCapacityIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    size_t offset, size;
  } kBeyond[] = {{0, 17}, {17, 0}, {8, 9}, {SIZE_MAX, 2}, {2, SIZE_MAX}};
  for (const auto& range : kBeyond) {
    SCOPED_TRACE(testing::Message() << range.offset << "+" << range.size);
    android::sp<android::ABuffer> buffer = new android::ABuffer(16);
    EXPECT_EXIT(buffer->setRange(range.offset, range.size), ::testing::KilledBySignal(SIGABRT),
                " F .*beyond capacity 16");
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
