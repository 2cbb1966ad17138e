// Inspecting a thread that runs on during the call. An interpreter reuses frame memory: when
// a method returns and another is called, the new frame's fields are written over the old
// ones. Whatever moment the agent's answer comes from, it must describe one frame wholly and
// never read outside a table: not one method's local-variable table with another method's
// constant pool, locals or pc.
//
// The walk is deterministic: the host VM rewrites the inspected frame in place at the agent's
// k-th call into the VM, for k = 1, 2, ... until the call makes fewer than k. The soak lets a
// thread push and pop frames freely while other threads inspect it.
#include <atomic>
#include <set>
#include <thread>

#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;

std::string str(Handle *obj, int n) {
    return string_value(slot_ref(obj, n));
}

// A StackFrame as text: every slot, every LocalVariable and the array's element class.
std::string describe(Handle *sf) {
    if (sf == nullptr)
        return "null";
    std::string d = std::to_string(slot(sf, SF_DECLARING_CLASS)) + " " + str(sf, SF_CLASS_NAME) +
                    " " + str(sf, SF_METHOD_NAME) + " " + str(sf, SF_SOURCE_NAME) + " pc " +
                    std::to_string(static_cast<int32_t>(slot(sf, SF_PC_OFFSET))) + " line " +
                    std::to_string(static_cast<int32_t>(slot(sf, SF_LINE)));
    Handle *vars = slot_ref(sf, SF_LOCAL_VARIABLES);
    if (vars == nullptr)
        return d + " no locals";
    const uint32_t count = array_count(vars);
    for (uint32_t i = 0; i < count; i++) {
        Handle *v = vm_ptr<Handle>(array_words(vars)[i]);
        d += v == nullptr ? " (null)"
                          : " (" + std::to_string(static_cast<int32_t>(slot(v, LV_SLOT))) + " " +
                                str(v, LV_NAME) + " " + str(v, LV_SIGNATURE) + ")";
    }
    return d + " element class " + std::to_string(array_words(vars)[count]);
}

std::string with_posts(std::string answer) {
    for (const std::string &p : vmtest::posted_texts())
        answer += " posted " + p;
    return answer;
}

// Two methods of two classes: "big" with four locals (a constant pool of eight entries), six
// local Slots and two lines; "small" with one local (a pool of two), one Slot and one line.
class Moving : public testing::TestWithParam<std::string> {
  protected:
    Moving() : lib(GetParam()) {
        big_class = define_class({"moving/Big",
                                  "Big.vorn",
                                  {},
                                  {{"big",
                                    "(IJ)V",
                                    0,
                                    std::vector<uint8_t>(40, 0x00),
                                    {{0, 100}, {20, 120}},
                                    {{0, 40, "this", "Lmoving/Big;", 0},
                                     {0, 40, "count", "I", 1},
                                     {10, 20, "total", "J", 2},
                                     {30, 5, "late", "I", 4}},
                                    6}}});
        small_class =
            define_class({"moving/Small",
                          "Small.vorn",
                          {},
                          {{"small", "()V", 0, {0, 0, 0, 0}, {{0, 7}}, {{0, 4, "s", "I", 0}}, 1},
                           {"base", "()V", 0, {0, 0}, {}, {}, 0}}});
        big = method(big_class, "big");
        small = method(small_class, "small");
        base = method(small_class, "base");
        self = new_object(big_class);
    }

    // Frame 0 in big at offset 25 (line 120, "late" out of scope), or in small at offset 2;
    // frame 1 a native method frame.
    FrameDef big_frame() const { return {big, 25, {vm_addr(self), 7, 0x11, 0x22, 0, 9}}; }
    FrameDef small_frame() const { return {small, 2, {5}}; }
    Handle *thread_in(const FrameDef &f) const {
        return new_thread({true, {f, {nullptr, 0, {}}}, std::nullopt});
    }

    // Asks `ask` about a thread in big whose frame 0 becomes small's at the k-th VM call, for
    // every k the call reaches. Each answer must be the one for a thread at rest in big or
    // the one for a thread at rest in small. Gives the answers of the calls during which the
    // thread moved.
    std::set<std::string> walk(const std::function<std::string(Handle *)> &ask) {
        std::set<std::string> moved_answers;
        const std::string in_big = ask(thread_in(big_frame()));
        const std::string in_small = ask(thread_in(small_frame()));
        for (int k = 1; k < 200; k++) {
            Handle *thread = thread_in(big_frame());
            move_at_vm_call(k, [&] { rewrite_frame(thread, 0, small_frame()); });
            const std::string answer = ask(thread);
            const bool moved = !move_armed();
            move_at_vm_call(0, nullptr);
            EXPECT_TRUE(answer == in_big || answer == in_small)
                << "frame rewritten at VM call " << k << ":\n  " << answer << "\nin big:\n  "
                << in_big << "\nin small:\n  " << in_small;
            if (!moved)
                return moved_answers;
            moved_answers.insert(answer);
        }
        ADD_FAILURE() << "the call never ends its VM calls";
        return moved_answers;
    }

    vmtest::Library lib;
    ClassBlock *big_class, *small_class;
    MethodBlock *big, *small, *base;
    Handle *self;
};

// The caller sees the frame it asked about as it was when it asked: whatever VM call the thread
// moves at, the StackFrame describes big.
TEST_P(Moving, StackFrameDescribesOneMethodWhateverCallTheThreadMovesAt) {
    const auto ask = [&](Handle *thread) {
        clear_pending();
        return with_posts(describe(get_stack_frame(lib, thread, 0)));
    };
    const std::string in_big = ask(thread_in(big_frame()));
    EXPECT_EQ(walk(ask), std::set<std::string>{in_big}) << "the thread never moved, or moved it";
}

// The frame's method record itself changes at the k-th VM call: its local-variable table is
// replaced by a longer one, its entries in reverse order and the first once more at the end.
// The StackFrame describes the record as it was when the call began, never the new table with
// the old length: the table and its length are read together, before the first VM call.
TEST_P(Moving, StackFrameReadsTheMethodRecordAtOneMoment) {
    const int32_t count = big->localVarTableLength;
    LocalVarEntry *table = big->localVarTable;
    auto *longer = static_cast<LocalVarEntry *>(alloc((count + 1) * sizeof(LocalVarEntry)));
    for (int32_t i = 0; i < count; i++)
        longer[i] = table[count - 1 - i];
    longer[count] = table[0];
    const auto set_table = [&](LocalVarEntry *entries, int32_t length) {
        big->localVarTable.addr = vm_addr(entries);
        big->localVarTableLength = length;
    };
    const auto ask = [&](Handle *thread) {
        clear_pending();
        return with_posts(describe(get_stack_frame(lib, thread, 0)));
    };
    const std::string before = ask(thread_in(big_frame()));
    set_table(longer, count + 1);
    const std::string after = ask(thread_in(big_frame()));
    set_table(table, count);
    std::set<std::string> moved_answers;
    for (int k = 1; k < 200; k++) {
        Handle *thread = thread_in(big_frame());
        move_at_vm_call(k, [&] { set_table(longer, count + 1); });
        const std::string answer = ask(thread);
        const bool moved = !move_armed();
        move_at_vm_call(0, nullptr);
        set_table(table, count);
        EXPECT_TRUE(answer == before || answer == after)
            << "table replaced at VM call " << k << ":\n  " << answer << "\nbefore:\n  " << before
            << "\nafter:\n  " << after;
        if (!moved)
            break;
        moved_answers.insert(answer);
    }
    EXPECT_NE(before, after);
    EXPECT_EQ(moved_answers, std::set<std::string>{before})
        << "the record never changed during the call, or the StackFrame saw the change";
}

// These make no VM call when they answer (only when they refuse): what they read is read at
// one moment in any case, so the walk is short; the soak below is where they race.
TEST_P(Moving, LocalReadsDescribeOneMethodWhateverCallTheThreadMovesAt) {
    const struct {
        const char *op;
        int32_t slot;
    } cases[] = {{"getStackInt", 1},     {"getStackInt", 5},    {"getStackObject", 0},
                 {"getStackBoolean", 0}, {"getStackLong", 2},   {"getStackFloat", 2},
                 {"getStackLong", 4},    {"getStackObject", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " slot " + std::to_string(c.slot));
        const int width = std::string(c.op) == "getStackLong" ? 2 : 1;
        walk([&](Handle *thread) {
            clear_pending();
            const uint64_t r = call_for_value(lib, "Agent", c.op,
                                              {handle_slot(thread), word(0), word(c.slot)}, width);
            return with_posts(std::to_string(r));
        });
    }
}

// ---- words stored while they are read ------------------------------------------------------

// The VM's thread stores its innermost frame's fields over and over (the same method, pool,
// locals and caller; the last pc between two of the method's instructions) while a debugger
// thread reads the frame, with nothing between the two but the words themselves: each field
// is one word, stored and read whole. Every answer is the one for a thread at rest at either
// pc. Under ThreadSanitizer a plain read of a word the VM's thread stores is reported: this is
// the case that holds the agent to its word-at-a-time reads of frames.
TEST_P(Moving, FrameFieldsReadWhileTheVmsThreadStoresThemAreWholeWords) {
    constexpr int kReads = 500;
    const FrameDef early{big, 5, big_frame().locals}; // line 100
    const std::string at_25 = describe(get_stack_frame(lib, thread_in(big_frame()), 0));
    const std::string at_5 = describe(get_stack_frame(lib, thread_in(early), 0));
    ASSERT_NE(at_25, at_5);
    Handle *thread = thread_in(big_frame());
    VmFrame *f = thread_frame(thread, 0);
    ExecEnv *ee = thread_ee(thread);
    const auto load = [](const uint32_t *at) { return __atomic_load_n(at, __ATOMIC_RELAXED); };
    const auto store = [](uint32_t *at, uint32_t v) { __atomic_store_n(at, v, __ATOMIC_RELAXED); };
    const uint32_t fields[] = {load(&f->currentMethod.addr), load(&f->constantPool.addr),
                               load(&f->locals.addr), load(&f->previous.addr),
                               load(&ee->currentFrame.addr)};
    const uint32_t pcs[] = {pc_of(big, 25), pc_of(big, 5)};
    std::atomic<bool> reading{true};
    vmtest::RaceWitness rounds(1000); // of the VM's thread, while the debugger reads
    std::thread vm([&] {
        for (uint32_t r = 0; reading.load(); r++) {
            store(&f->currentMethod.addr, fields[0]);
            store(&f->constantPool.addr, fields[1]);
            store(&f->locals.addr, fields[2]);
            store(&f->previous.addr, fields[3]);
            store(&f->lastPc.addr, pcs[r % 2]);
            store(&ee->currentFrame.addr, fields[4]);
            rounds.ran();
        }
    });
    int strange = 0;
    std::string first_strange;
    for (int i = 0; i < kReads || rounds.short_of_it(); i++) {
        clear_pending();
        const std::string d = describe(get_stack_frame(lib, thread, 0));
        const int32_t count = get_stack_word(lib, "getStackInt", thread, 0, 1);
        if ((d != at_25 && d != at_5) || count != 7) {
            if (strange++ == 0)
                first_strange = d + ", count " + std::to_string(count);
        }
    }
    reading = false;
    vm.join();
    EXPECT_EQ(strange, 0) << "first: " << first_strange << "\nat pc 25: " << at_25
                          << "\nat pc 5: " << at_5;
    rounds.expect_ran("the VM's thread");
}

// ---- the soak ----------------------------------------------------------------------------

// When the inspected thread may run. The agent promises to read what it uses of a frame
// before its first call into the VM and to use only that afterwards; a frame rewritten
// during those few loads can still give a mixed answer, which is why consistent answers need
// a suspended thread. So the thread here runs on at every other moment: while an inspector
// is inside any VM call the agent makes, between the agent's calls, and around them, but not
// while an inspector is between entering the agent and its first VM call (for a local read,
// which makes none, the whole call). A Dekker pair of counters keeps the two apart.
class Turns {
  public:
    // An inspector before its call: waits while the thread is in the middle of a change.
    void begin_read() {
        for (;;) {
            reading_.fetch_add(1);
            if (writing_.load() == 0)
                return;
            reading_.fetch_sub(1);
            while (writing_.load() != 0)
                std::this_thread::yield();
        }
    }
    void end_read() { reading_.fetch_sub(1); }
    // The inspected thread around each change of its frames.
    void begin_write() {
        writing_.store(1);
        while (reading_.load() != 0)
            std::this_thread::yield();
    }
    void end_write() { writing_.store(0); }

  private:
    std::atomic<int> reading_{0};
    std::atomic<int> writing_{0};
};

// A thread that pushes and pops whole frames on one ExecEnvironment: a push writes a frame
// record completely and then makes it the innermost frame with one store; a pop makes the
// caller innermost again. Records come from a small ring and are soon reused, as an
// interpreter reuses frame memory, and each method has a locals area of its own size in each
// record. Every field is written with a relaxed atomic store: other threads read them.
class Mutator {
  public:
    static constexpr int kRing = 4;

    Mutator(Handle *thread, MethodBlock *const *methods, int count, Turns *turns)
        : ee_(thread_ee(thread)), methods_(methods, methods + count), turns_(turns) {
        for (Record &r : ring_) {
            r.frame = static_cast<VmFrame *>(alloc(sizeof(VmFrame)));
            for (MethodBlock *m : methods_)
                r.locals.push_back(static_cast<Slot *>(alloc(m->nlocals * sizeof(Slot))));
        }
        stack_.push_back(ee_->currentFrame);
    }

    void push(int which) {
        Record &r = ring_[next_++ % kRing];
        MethodBlock *m = methods_[which];
        VmFrame *f = r.frame;
        turns_->begin_write();
        store(&f->currentMethod.addr, vm_addr(m));
        store(&f->constantPool.addr, vm_addr(constant_pool(m->fb.classBlock)));
        store(&f->locals.addr, vm_addr(r.locals[which]));
        for (int i = 0; i < m->nlocals; i++)
            store(&r.locals[which][i], static_cast<uint32_t>(which * 100 + i));
        store(&f->lastPc.addr, m->code.addr + static_cast<uint32_t>(m->codeLength / 2));
        store(&f->previous.addr, vm_addr(stack_.back()));
        store(&ee_->currentFrame.addr, vm_addr(f));
        turns_->end_write();
        stack_.push_back(f);
    }

    void pop() {
        stack_.pop_back();
        turns_->begin_write();
        store(&ee_->currentFrame.addr, vm_addr(stack_.back()));
        turns_->end_write();
    }

  private:
    struct Record {
        VmFrame *frame;
        std::vector<Slot *> locals; // per method
    };
    static void store(uint32_t *at, uint32_t v) { __atomic_store_n(at, v, __ATOMIC_RELAXED); }

    ExecEnv *ee_;
    std::vector<MethodBlock *> methods_;
    Turns *turns_;
    Record ring_[kRing];
    size_t next_ = 0;
    std::vector<VmFrame *> stack_;
};

// Three threads inspect frames 0 to 2 of a thread that meanwhile calls big and small from
// base and returns, over and over, reusing its frame records. The inspectors go on until they
// have made their iterations and the thread has made its minimum of rounds meanwhile. Under
// AddressSanitizer a read outside a table, a pool or a locals area is reported; in every build each
// StackFrame must name one of the methods and carry only its locals' names.
TEST_P(Moving, InspectorsRacingAThreadThatPushesAndPopsFramesStayInBounds) {
    // Where the probe shows the emulator's futex fault (qemu-sparc32plus) the case skips, as
    // the other threaded ones do: there it ran for over ten minutes on two processors (seconds
    // under the other emulators), beyond the suite's timeout.
    VM_SKIP_IF_THREADS_CANNOT_WAIT();
    constexpr int kInspectors = 3;
    constexpr int kIterations = 2000;
    constexpr long kMinRounds = 200;
    Handle *thread = new_thread({true, {{base, 0, {}}}, std::nullopt});
    MethodBlock *const methods[] = {big, small};
    Turns turns;
    Mutator mutator(thread, methods, 2, &turns);
    const std::set<std::string> method_names = {"big", "small", "base"};
    const std::set<std::string> local_names = {"this", "count", "total", "late", "s"};
    std::atomic<int> inspecting{kInspectors};
    std::atomic<int> strange{0};
    std::atomic<long> described{0};
    // Rounds of the mutating thread (six changes each) made while the inspectors inspect.
    vmtest::RaceWitness rounds(kMinRounds);
    std::thread mutating([&] {
        while (inspecting.load() > 0) {
            mutator.push(0);
            mutator.push(1);
            mutator.pop();
            mutator.pop();
            mutator.push(1);
            mutator.pop();
            rounds.ran();
        }
    });
    // One agent call in the inspector's turn, which ends at its first VM call.
    const auto inspect = [&](const std::function<void()> &agent_call) {
        turns.begin_read();
        move_at_vm_call(1, [&] { turns.end_read(); });
        agent_call();
        if (move_armed()) {
            move_at_vm_call(0, nullptr);
            turns.end_read();
        }
    };
    std::vector<std::thread> inspectors;
    for (int t = 0; t < kInspectors; t++) {
        inspectors.emplace_back([&, t] {
            for (int i = 0; i < kIterations || rounds.short_of_it(); i++) {
                const int frame = (i + t) % 3;
                clear_pending();
                Handle *sf = nullptr;
                inspect([&] { sf = get_stack_frame(lib, thread, frame); });
                if (sf != nullptr && !pending()) {
                    described++;
                    if (method_names.count(str(sf, SF_METHOD_NAME)) == 0)
                        strange++;
                    Handle *vars = slot_ref(sf, SF_LOCAL_VARIABLES);
                    for (uint32_t v = 0; vars != nullptr && v < array_count(vars); v++) {
                        Handle *var = vm_ptr<Handle>(array_words(vars)[v]);
                        if (var == nullptr || local_names.count(str(var, LV_NAME)) == 0)
                            strange++;
                    }
                }
                inspect([&] { get_stack_long(lib, thread, frame, 2); });
                inspect([&] { get_stack_word(lib, "getStackInt", thread, frame, 5); });
            }
            inspecting--;
        });
    }
    for (auto &t : inspectors)
        t.join();
    mutating.join();
    EXPECT_EQ(strange, 0) << "of " << described << " frames described";
    EXPECT_GT(described, 0);
    rounds.expect_ran("the thread that pushes and pops frames");
}

INSTANTIATE_TEST_SUITE_P(Builds, Moving, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
