// The host-side VST3 objects on their own: state blob, event list,
// parameter changes and transfer, message relays, component handler,
// transport and UTF-16 names.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <thread>

#include "platform/vst3/event_list.hpp"
#include "platform/vst3/host_objects.hpp"
#include "platform/vst3/module.hpp"
#include "platform/vst3/parameter_changes.hpp"
#include "platform/vst3/state_blob.hpp"
#include "platform/vst3/transport.hpp"
#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace qm::vst3 {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// A packed blob is the tag QMV1, then the component state and the controller state, both led by a
// four-byte length with the low byte first. "abc" with an empty controller state gives 4 + 4 + 3 +
// 4 = 15 bytes. The expected string needs its explicit length, since a plain literal would end at
// the first NUL.
TEST(StateBlob, PackAndUnpack) {
  const std::string blob = pack_state_blob("abc", "");
  EXPECT_EQ(blob, std::string("QMV1\x03\0\0\0abc\0\0\0\0", 15));
  std::string c, k, error;
  // Bytes after the second part are ignored, so a padded blob still unpacks.
  ASSERT_TRUE(unpack_state_blob(blob + "tail", c, k, error));
  EXPECT_EQ(c, "abc");
  EXPECT_EQ(k, "");
  // 300 is 0x12C and fills two length bytes, so a wrong byte order or a length cut to one byte
  // would show here, where the 3 above could hide it.
  ASSERT_TRUE(unpack_state_blob(pack_state_blob(std::string(300, 'x'), "ctl"), c, k, error));
  EXPECT_EQ(c.size(), 300u);
  EXPECT_EQ(k, "ctl");
}

TEST(StateBlob, RefusesForeignAndTruncatedBlobs) {
  struct Case {
    std::string blob;
    bool ok;
    const char* error;
  };
  // The tag is judged first: whatever is too short for it or differs in it is foreign, and a
  // shortage after it is truncation. The smallest valid blob is 12 bytes, the tag and two zero
  // lengths. The last case claims 0xFFFFFFFF bytes after offset 8; added up in 32 bits that end
  // would wrap to 7 and seem to fit in the blob.
  const Case cases[] = {
      {std::string("QMV1\0\0\0\0\0\0\0\0", 12), true, ""},
      {"QMV", false, "Not a Quillmere VST3 state blob."},
      {"", false, "Not a Quillmere VST3 state blob."},
      {"QMV2xxxxxxxx", false, "Not a Quillmere VST3 state blob."},
      {"QMV1", false, "Truncated VST3 state blob."},
      {"QMV1\x01\0\0", false, "Truncated VST3 state blob."},
      {std::string("QMV1\x01\0\0\0a", 9), false, "Truncated VST3 state blob."},
      {std::string("QMV1\0\0\0\0\x01\0\0\0", 12), false, "Truncated VST3 state blob."},
      {std::string("QMV1\xff\xff\xff\xff", 8), false, "Truncated VST3 state blob."},
  };
  for (const auto& c : cases) {
    std::string comp, ctrl, error;
    EXPECT_EQ(unpack_state_blob(c.blob, comp, ctrl, error), c.ok) << c.blob.size();
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(StateBlob, StreamsRoundTripBytes) {
  const std::string bytes("\0\x01\x02zz", 5);
  auto stream = stream_over(bytes);
  char buf[8] = {};
  int32 read = 0;
  // Asking for more than the stream holds still succeeds. The count of 5 in read is the sole sign
  // of the short read, so a caller must use it and not the size it asked for.
  ASSERT_EQ(stream->read(buf, 8, &read), kResultOk);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(read)), bytes);
  // The read above has moved the stream to its end, yet stream_bytes() gives the whole content
  // from the start.
  EXPECT_EQ(stream_bytes(*stream), bytes);
}

TEST(EventListTest, HoldsUpToItsCapacity) {
  EventList list(3);
  Event e{};
  for (int i = 0; i < 3; ++i) {
    e.sampleOffset = i;
    EXPECT_EQ(list.addEvent(e), kResultOk);
  }
  // The list does not grow past the capacity given at construction: a fourth event is refused and
  // the three stored ones stay as they were.
  EXPECT_EQ(list.addEvent(e), kResultFalse);
  EXPECT_EQ(list.getEventCount(), 3);
  Event out{};
  ASSERT_EQ(list.getEvent(2, out), kResultOk);
  EXPECT_EQ(out.sampleOffset, 2);
  EXPECT_EQ(list.getEvent(3, out), kInvalidArgument);
  EXPECT_EQ(list.getEvent(-1, out), kInvalidArgument);
  list.clear();
  EXPECT_EQ(list.getEventCount(), 0);
  void* iface = nullptr;
  EXPECT_EQ(list.queryInterface(IEventList::iid, &iface), kResultOk);
  // The result is a void pointer, so it must hold the address of the IEventList part of the
  // object, which is what a caller casts it back to.
  EXPECT_EQ(iface, static_cast<IEventList*>(&list));
}

TEST(ParameterChangesTest, OneQueuePerIdPointsInOffsetOrder) {
  // Room for two queues of three points. Both limits are reached below.
  ParameterChanges changes(2, 3);
  int32 index = -1;
  auto* q = changes.addParameterData(7, index);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(index, 0);
  // A second request for the same id hands back the existing queue, so two writers of one
  // parameter in a block share its points.
  EXPECT_EQ(changes.addParameterData(7, index), q);
  int32 p = 0;
  EXPECT_EQ(q->addPoint(64, 0.5, p), kResultOk);
  // Offset 0 arrives after offset 64 but is sorted in front of it, and p reports the index it
  // landed on, 0.
  EXPECT_EQ(q->addPoint(0, 0.1, p), kResultOk);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(q->addPoint(64, 0.7, p), kResultOk);  // same offset: value replaced
  EXPECT_EQ(q->getPointCount(), 2);
  int32 offset = 0;
  ParamValue value = 0;
  ASSERT_EQ(q->getPoint(1, offset, value), kResultOk);
  EXPECT_EQ(offset, 64);
  EXPECT_DOUBLE_EQ(value, 0.7);
  // The replaced point took no new place, so this is the third: the offsets are now 0, 10 and 64,
  // and the next new one is refused.
  EXPECT_EQ(q->addPoint(10, 0.2, p), kResultOk);
  EXPECT_EQ(q->addPoint(20, 0.3, p), kResultFalse);  // three points fit
  ASSERT_NE(changes.addParameterData(8, index), nullptr);
  EXPECT_EQ(changes.addParameterData(9, index), nullptr);  // two queues fit
  EXPECT_EQ(changes.getParameterCount(), 2);
  changes.clear();
  EXPECT_TRUE(changes.empty());
  // Cleared queues can no longer be reached by index, although they are kept for reuse.
  EXPECT_EQ(changes.getParameterData(0), nullptr);
  // A reused queue starts empty.
  EXPECT_EQ(changes.addParameterData(9, index)->getPointCount(), 0);
}

TEST(ParameterChangesTest, TransferMovesChangesAcrossThreadsAndDropsOverflow) {
  ParameterChangeTransfer transfer(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(transfer.add_change(static_cast<ParamID>(i), i / 10.0));
  // A full transfer refuses the new change and keeps the older four, which the next transfer then
  // delivers.
  EXPECT_FALSE(transfer.add_change(99, 1.0));
  ParameterChanges changes;
  EXPECT_EQ(transfer.transfer_changes_to(changes), 4);
  EXPECT_EQ(changes.getParameterCount(), 4);
  EXPECT_EQ(transfer.transfer_changes_to(changes), 0);

  // The ring is far smaller than the 10000 changes, so it fills and empties many times while one
  // thread writes and the other reads.
  ParameterChangeTransfer ring(64);
  // One queue is enough since the id stays 1. Its points must outnumber the changes, or the sink
  // would refuse some itself.
  ParameterChanges sink(1, 20000);
  std::thread producer([&] {
    for (int i = 0; i < 10000;) {
      // i moves on only once the change is accepted, so a full ring delays the producer and loses
      // nothing.
      if (ring.add_change(1, 0.0, i)) ++i;
    }
  });
  int received = 0;
  while (received < 10000) received += ring.transfer_changes_to(sink);
  producer.join();
  // The changes have offsets 0 to 9999, and equal offsets would merge into one point. A change
  // delivered twice in place of another would therefore bring received to 10000 but leave fewer
  // points here.
  EXPECT_EQ(sink.getParameterData(0)->getPointCount(), 10000);
}

// A connection point that records what reaches it.
class FakePoint : public IConnectionPoint {
 public:
  // With accept false, connect() refuses and leaves peer null, which plays the side that breaks a
  // connection half made.
  explicit FakePoint(bool accept = true) : accept_(accept) {}
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return static_cast<uint32>(++refs); }
  // Counts without deleting, because the tests keep these objects on the stack.
  uint32 PLUGIN_API release() override { return static_cast<uint32>(--refs); }
  tresult PLUGIN_API connect(IConnectionPoint* other) override {
    if (!accept_) return kResultFalse;
    peer = other;
    return kResultOk;
  }
  tresult PLUGIN_API disconnect(IConnectionPoint*) override {
    peer = nullptr;
    ++disconnects;
    return kResultOk;
  }
  tresult PLUGIN_API notify(IMessage*) override {
    ++notified;
    return kResultOk;
  }
  // Starts at 1 for the test's own hold. A count back at 1 after a disconnect shows that the
  // relays returned what they took.
  int refs = 1;
  int notified = 0;
  int disconnects = 0;
  // Takes no reference, so it may be used only while the slots that own the relay are alive and
  // connected.
  IConnectionPoint* peer = nullptr;

 private:
  bool accept_;
};

// owned() takes over the reference a new HostMessage starts with. A plain IPtr would add a second
// one and leak the message.
IPtr<IMessage> new_message() { return owned(static_cast<IMessage*>(new HostMessage())); }

TEST(MessageRelayTest, SameThreadDeliversAtOnceOtherThreadsQueue) {
  FakePoint component, controller;
  {
    // The inner scope ends the slots before the counts are read. The two points are declared
    // outside it because the relays still call them while disconnecting.
    RelaySlots slots;
    ASSERT_TRUE(connect_through_relays(&component, &controller, slots));
    ASSERT_NE(component.peer, nullptr);
    auto message = new_message();
    EXPECT_EQ(component.peer->notify(message), kResultOk);  // the component talks to its relay
    EXPECT_EQ(controller.notified, 1);
    // The relay goes by the calling thread: from another one it answers kResultOk at once but only
    // queues the message. The join comes before the checks, so the plain counters are not read
    // while that thread runs.
    std::thread([&] { EXPECT_EQ(component.peer->notify(message), kResultOk); }).join();
    EXPECT_EQ(controller.notified, 1);
    EXPECT_EQ(pending_relay_messages(), 1u);
    // Delivery runs on the thread that calls it, here the test's own, and returns how many
    // messages it handed over.
    EXPECT_EQ(deliver_relay_messages(), 1u);
    EXPECT_EQ(controller.notified, 2);
    // Controller to component goes through the other relay.
    controller.peer->notify(message);
    EXPECT_EQ(component.notified, 1);
    EXPECT_EQ(component.peer->disconnect(&component), kInvalidArgument);  // not its peer
  }
  // The slots' end disconnected both sides and released every reference.
  EXPECT_EQ(component.disconnects, 1);
  EXPECT_EQ(controller.disconnects, 1);
  EXPECT_EQ(component.refs, 1);
  EXPECT_EQ(controller.refs, 1);
}

TEST(MessageRelayTest, QueueRefusesBeyondItsLimitAndDisconnectDropsPending) {
  FakePoint component, controller;
  RelaySlots slots;
  ASSERT_TRUE(connect_through_relays(&component, &controller, slots));
  auto message = new_message();
  // The whole limit is filled from a second thread, since messages from the test's own thread
  // would be delivered at once and fill nothing.
  std::thread([&] {
    for (std::size_t i = 0; i < RELAY_QUEUE_LIMIT; ++i) ASSERT_EQ(component.peer->notify(message), kResultOk);
    EXPECT_EQ(component.peer->notify(message), kResultFalse);
  }).join();
  EXPECT_EQ(pending_relay_messages(), RELAY_QUEUE_LIMIT);
  // Disconnecting also takes this connection's messages out of the queue. Otherwise a later
  // delivery would reach a controller that is no longer linked.
  slots.disconnect();
  EXPECT_EQ(pending_relay_messages(), 0u);
  EXPECT_EQ(deliver_relay_messages(), 0u);
  EXPECT_EQ(controller.notified, 0);
  EXPECT_EQ(component.refs, 1);
}

TEST(MessageRelayTest, RefusedConnectionLeavesBothSidesUnlinked) {
  FakePoint component, controller(false);
  RelaySlots slots;
  // The component side is linked first and accepts, then the controller refuses, so the first link
  // has to be undone: hence one disconnect and both counts back at 1.
  EXPECT_FALSE(connect_through_relays(&component, &controller, slots));
  EXPECT_EQ(slots.component_side, nullptr);
  EXPECT_EQ(component.peer, nullptr);  // connected, then disconnected again
  EXPECT_EQ(component.disconnects, 1);
  EXPECT_EQ(component.refs, 1);
  EXPECT_EQ(controller.refs, 1);
  // A point cannot be connected to itself, and a missing side is refused too.
  EXPECT_FALSE(connect_through_relays(&component, &component, slots));
  EXPECT_FALSE(connect_through_relays(nullptr, &component, slots));
}

TEST(ComponentHandler, LatencyFlagAndEdits) {
  EditorParameterHandler handler;
  EXPECT_EQ(handler.restartComponent(kParamValuesChanged), kResultOk);
  EXPECT_FALSE(handler.latency_change_pending());
  // The flags are a bit mask, so the latency bit has to be found among others. Taking the change
  // clears it, and a second look finds none pending.
  handler.restartComponent(kLatencyChanged | kReloadComponent);
  EXPECT_TRUE(handler.take_latency_change());
  EXPECT_FALSE(handler.latency_change_pending());
  EXPECT_EQ(handler.queryInterface(IComponentHandler::iid, nullptr), kInvalidArgument);
  // An edit from the editor waits in the handler's transfer until a block collects it. It carries
  // no position of its own and arrives at offset 0.
  handler.performEdit(3, 0.25);
  ParameterChanges changes;
  EXPECT_EQ(handler.transfer().transfer_changes_to(changes), 1);
  int32 offset = -1;
  ParamValue value = 0;
  changes.getParameterData(0)->getPoint(0, offset, value);
  EXPECT_EQ(changes.getParameterData(0)->getParameterId(), 3u);
  EXPECT_EQ(offset, 0);
  EXPECT_DOUBLE_EQ(value, 0.25);
}

TEST(Transport, AdvancesInQuarterNotesAndBars) {
  ProcessContext ctx{};
  init_transport(ctx, 48000, 120);
  EXPECT_EQ(ctx.state, 0x22E02u);
  advance_transport(ctx, 48000);  // 1 s at 120 bpm = 2 quarter notes
  EXPECT_DOUBLE_EQ(ctx.projectTimeMusic, 2.0);
  EXPECT_DOUBLE_EQ(ctx.barPositionMusic, 0.0);
  // 96000 frames add 4 quarter notes, giving 6. The bar start is floor(6 / 4) * 4 = 4, the second
  // bar of 4/4.
  advance_transport(ctx, 96000);
  EXPECT_DOUBLE_EQ(ctx.projectTimeMusic, 6.0);
  EXPECT_DOUBLE_EQ(ctx.barPositionMusic, 4.0);
  EXPECT_EQ(ctx.projectTimeSamples, 144000);
  // A rewind resets the project position but not the continuous time, which goes on counting from
  // 144000.
  rewind_transport(ctx);
  EXPECT_EQ(ctx.projectTimeSamples, 0);
  EXPECT_EQ(ctx.continousTimeSamples, 144000);
}

// A stepper kept from block to block gives exactly the sums of the rule
// worked out afresh every block, whatever changes between blocks: the block
// length, the tempo, the rate, the signature (a bar of 3 quarters is not a
// power of two; no denominator falls back to 4; no numerator to no bar), a
// rewind.
TEST(Transport, AKeptAdvanceEqualsTheRuleWorkedOutEveryBlock) {
  struct Step {
    int32 frames;
    double tempo;
    double rate;
    int32 numerator;
    int32 denominator;
    bool rewind;
  };
  // Equal steps in a row let the kept stepper reuse its values, and the changes between them are
  // where a stale value would show.
  const Step steps[] = {
      {512, 120, 48000, 4, 4, false},   {512, 120, 48000, 4, 4, false},   {512, 120, 48000, 4, 4, false},
      {128, 120, 48000, 4, 4, false},   {512, 120, 48000, 4, 4, false},   {512, 97.3, 48000, 4, 4, false},
      {512, 97.3, 48000, 4, 4, false},  {512, 300, 48000, 4, 4, false},   {512, 300, 44100, 4, 4, false},
      {512, 300, 44100, 3, 4, false},   {512, 300, 44100, 3, 4, false},   {512, 300, 44100, 6, 8, false},
      {512, 300, 44100, 6, 8, true},    {512, 300, 44100, 6, 8, false},   {512, 300, 44100, 7, 0, false},
      {512, 300, 44100, 0, 4, false},   {512, 300, 44100, 4, 4, false},   {1, 61.7, 96000, 4, 4, false},
      {4096, 61.7, 96000, 4, 4, false}, {4096, 61.7, 96000, 4, 4, false},
  };
  // The rule as every block once worked it out.
  const auto reference = [](ProcessContext& c, int32 frames) {
    c.projectTimeSamples += frames;
    c.continousTimeSamples += frames;
    // The order of the operations matters: another grouping rounds differently, and the comparison
    // below is exact.
    c.projectTimeMusic += frames / c.sampleRate * c.tempo / 60.0;
    // 6/8 gives 6 * 4 / 8 = 3 quarters and 7/0 falls back to 4. 0/4 gives 0, and the bar position
    // then keeps its last value.
    const double bar = c.timeSigDenominator > 0 ? c.timeSigNumerator * 4.0 / c.timeSigDenominator : 4.0;
    if (bar > 0) c.barPositionMusic = std::floor(c.projectTimeMusic / bar) * bar;
  };
  ProcessContext kept{}, fresh{}, expected{};
  for (auto* c : {&kept, &fresh, &expected}) init_transport(*c, 48000, 120);
  // Declared outside the loops so that it carries its state through all rounds.
  TransportAdvance advance;
  // Long enough that a quarter-note sum drifting by one rounding would show.
  for (int round = 0; round < 200; ++round) {
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(i));
      const Step& s = steps[i];
      for (auto* c : {&kept, &fresh, &expected}) {
        // The rewind and the new settings reach all three contexts before one of them advances, so
        // they differ only in how they advance.
        if (s.rewind) rewind_transport(*c);
        c->tempo = s.tempo;
        c->sampleRate = s.rate;
        c->timeSigNumerator = s.numerator;
        c->timeSigDenominator = s.denominator;
      }
      advance(kept, s.frames);
      advance_transport(fresh, s.frames);
      reference(expected, s.frames);
      for (const auto* c : {&kept, &fresh}) {
        ASSERT_EQ(c->projectTimeSamples, expected.projectTimeSamples);
        ASSERT_EQ(c->continousTimeSamples, expected.continousTimeSamples);
        // ASSERT_DOUBLE_EQ would let a difference of up to 4 units in the last place through.
        ASSERT_EQ(c->projectTimeMusic, expected.projectTimeMusic);  // bit for bit
        ASSERT_EQ(c->barPositionMusic, expected.barPositionMusic);
      }
    }
  }
}

TEST(Utf16, ConversionsKeepEveryCharacter) {
  char16 text[8] = {u'A', u'\u00e9', 0xD83C, 0xDFB9, 0xDC00, u'z', 0, 0};
  // 0xD83C and 0xDFB9 form one pair, 0x10000 + (0x3C << 10) + 0x3B9 = U+1F3B9, which takes four
  // bytes. The conversion stops at the first zero unit, before the given length of 8.
  EXPECT_EQ(utf16_to_utf8(text, 8), "A\xc3\xa9\xf0\x9f\x8e\xb9\xed\xb0\x80z");  // lone low surrogate as 3 bytes
  char16 back[16];
  utf8_to_utf16("A\xc3\xa9\xf0\x9f\x8e\xb9z", back, 16);
  EXPECT_EQ(utf16_to_utf8(back, 16), "A\xc3\xa9\xf0\x9f\x8e\xb9z");
  char16 small[3];
  // The size counts the terminator, so three units hold two characters and the rest is cut.
  utf8_to_utf16("abcdef", small, 3);
  EXPECT_EQ(utf16_to_utf8(small, 3), "ab");
}

}  // namespace
}  // namespace qm::vst3
