// The host VM's own guarantees that the libraries and their tests rely on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "vm/services.h"
#include "vmtest.h"

namespace {

using namespace hostvm;

// Seven field entries that mix one-word and two-word types, instance and static, with an unnamed
// entry at index 5 standing for a gap. The tests rely on this order: the gap puts "si" at index 6,
// and the slot table is expected to have 7 entries. Inserting or moving a field changes those
// numbers.
ClassBlock *wide_class() {
    return define_class({"test/Wide",
                         "Wide.vorn",
                         {{"i", "I"},
                          {"j", "J"},
                          {"d", "D"},
                          {"sj", "J", ACC_STATIC, 0x0102030405060708ull},
                          {"sd", "D", ACC_STATIC, 0},
                          {"", ""},
                          {"si", "I", ACC_STATIC, 77}},
                         {}});
}

TEST(HostVm, AllVmMemoryLiesBelow2GiB) {
    Handle *big = new_array(T_INT, 1 << 16);
    // Checks the end of the data, not only its start: 65,536 elements of 4 bytes reach 262,144
    // bytes past the first one.
    EXPECT_LT(reinterpret_cast<uintptr_t>(array_words(big)) + (4u << 16), 0x80000000u);
    EXPECT_TRUE(in_vm_memory(big));
    EXPECT_LT(reinterpret_cast<uintptr_t>(EE()), 0x80000000u);
}

// Two-word values sit 4 bytes off an 8-byte boundary, so code that loads one through a pointer to
// a 64-bit type would make a misaligned access. They have to be read as two 32-bit words.
TEST(HostVm, WideValuesSitAtAddressesFourModEight) {
    ClassBlock *cb = wide_class();
    Handle *obj = new_object(cb);
    for (const char *name : {"j", "d"})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(field_addr(obj, name)) % 8, 4u) << name;
    for (const char *name : {"sj", "sd"})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(static_addr(cb, name)) % 8, 4u) << name;
    // The initial value 0x0102030405060708 has a different byte in each place, so swapped words or
    // swapped bytes would both show.
    const uint32_t *sj = static_addr(cb, "sj");
    EXPECT_EQ(sj[0], 0x01020304u) << "high word first";
    EXPECT_EQ(sj[1], 0x05060708u);
    EXPECT_EQ(*static_addr(cb, "si"), 77u) << "a 32-bit static lives in the value word";
}

TEST(HostVm, MakeslottableBuildsTheTableOnDemandWithNullEntries) {
    ClassBlock *cb = wide_class();
    EXPECT_EQ(cb->slotTable.addr, 0u) << "no slot table before makeslottable";
    makeslottable(cb);
    // A repeated call must leave a correct table behind. The counter goes up for each call, so it
    // reads 2 here.
    makeslottable(cb);
    EXPECT_EQ(makeslottable_calls(cb), 2);
    // The size counts the gap as well: the last index, 6, plus one.
    ASSERT_EQ(cb->slotTableSize, 7);
    EXPECT_EQ(cb->slotTable.get()[5].addr, 0u) << "a gap is a null entry";
    EXPECT_EQ(cb->slotTable.get()[6].get(), field(cb, "si"));
    EXPECT_EQ(slot_of(cb, "si"), 6);
}

// Follows the links in a circle: class block to class object and back, then from the class
// object's method table to the class of classes, whose own class object leads back to itself.
TEST(HostVm, ClassObjectsAndTheClassTableCorrespond) {
    ClassBlock *cb = wide_class();
    Handle *co = class_object(cb);
    EXPECT_EQ(co->obj.get(), cb);
    EXPECT_EQ(handle_methodtable(co)->classdescriptor.get(), get_classclass());
    EXPECT_EQ(handle_methodtable(co)->classdescriptor.get()->classObject->obj.get(),
              get_classclass());
    // Holds only while wide_class() is the latest definition, since a new class goes to the end of
    // the table.
    EXPECT_EQ(get_binclasses()[get_nbinclasses() - 1].get(), cb) << "load order";
    // An alignment of 32 keeps the low five bits of a method table's address zero. Those are the
    // bits in which an array's methods word carries its element type, read with the mask 31 in the
    // array test below.
    EXPECT_EQ(vm_addr(handle_methodtable(new_object(cb))) % 32, 0u);
}

TEST(HostVm, ArrayAllocZeroFillsEvenReusedMemory) {
    const Mark m = mark();
    // Fills memory with 0xFF and gives it back, so that the next allocation can land on it and a
    // missing zero fill would show.
    Handle *dirty = new_array(T_INT, 64);
    std::memset(array_words(dirty), 0xFF, 64 * 4);
    release(m);
    Handle *a = ArrayAlloc(T_CLASS, 64);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(array_count(a), 64u);
    EXPECT_EQ(a->methods & 31, static_cast<uint32_t>(T_CLASS));
    // The bound is inclusive on purpose: a T_CLASS array has one more word after its 64 elements,
    // and that word must be zero too.
    for (int i = 0; i <= 64; i++)
        ASSERT_EQ(array_words(a)[i], 0u) << i;
    EXPECT_EQ(ArrayAlloc(T_INT, -1), nullptr);
}

TEST(HostVm, SecondSignalErrorKeepsTheFirst) {
    SignalError(nullptr, NULL_POINTER_EXCEPTION, nullptr);
    SignalError(nullptr, ILLEGAL_ACCESS_ERROR, "invalid slot type");
    EXPECT_EQ(vmtest::pending_class(), NULL_POINTER_EXCEPTION);
    // The first error had a null message; the text of the second must not end up attached to it.
    EXPECT_FALSE(pending()->has_message);
    // The second error does not replace the pending one, but it is still recorded in the list of
    // posted errors.
    EXPECT_EQ(posted().size(), 2u);
    EXPECT_NE(EE()->exceptionPending, 0);
    clear_pending();
    EXPECT_EQ(EE()->exceptionPending, 0);
}

TEST(HostVm, TextServicesStayWithinTheirBuffers) {
    ClassBlock *cb = define_class(
        {"pkg/sub/Clazz", "Clazz.vorn", {}, {{"run", "()V", 0, {1, 2, 3, 4}, {{0, 10}, {2, 11}}}}});
    unsigned char *pc = method(cb, 0)->code.get() + 2;
    char full[100];
    pc2string(pc, nullptr, full, full + sizeof full);
    EXPECT_STREQ(full, "pkg.sub.Clazz.run(Clazz.vorn:11)");
    // The full text has 32 characters. Room 1 gives an empty string, room 10 gives 9 characters,
    // and from room 33 on the whole text fits. With room at most 39, at least 9 of the 48 bytes
    // remain as '#' to reveal a write past the limit.
    for (size_t room = 1; room < 40; room++) {
        char buf[48];
        std::memset(buf, '#', sizeof buf);
        pc2string(pc, nullptr, buf, buf + room);
        EXPECT_EQ(std::strlen(buf), std::min(room - 1, std::strlen(full))) << room;
        for (size_t k = room; k < sizeof buf; k++)
            ASSERT_EQ(buf[k], '#') << "wrote past the limit, room " << room;
    }
    char name[8];
    // "a.b.Long" needs 9 bytes with its terminator; the buffer has 8, so the last letter is
    // dropped.
    EXPECT_STREQ(classname2string("a/b/Long", name, sizeof name), "a.b.Lon");
    EXPECT_STREQ(vornString2CString(new_string("hello"), name, 4), "hel");
    EXPECT_EQ(pc2lineno(method(cb, 0), 1), 10);
}

TEST(HostVm, ReadingOneWordPastAnObjectIsReported) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only AddressSanitizer builds poison the redzones";
#else
    Handle *obj = new_object(LOCAL_VARIABLE_CLASS); // three slots
    // The read runs in a child because the sanitizer's report ends the process that makes it.
    const int status = vmtest::run_isolated(
        [&] {
            volatile uint32_t *p = object_slots(obj);
            return static_cast<int>(p[3]); // one word past the data
        },
        60);
    EXPECT_NE(status, 0) << "the overrun went unnoticed";
    EXPECT_EQ(object_slots(obj)[2], 0u) << "the last slot itself is fine";
#endif
}

TEST(HostVm, OpenSeamRedirectsOnlyNamedPaths) {
    const std::string file = vmtest::temp_dir("hostvm-open") + "/audio";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    redirect_path("/dev/audio", file);
    const int a = open("/dev/audio", O_WRONLY | O_NONBLOCK);
    ASSERT_GE(a, 0);
    EXPECT_EQ(write(a, "ab", 2), 2);
    close(a);
    EXPECT_EQ(open_calls("/dev/audio"), std::vector<int>{O_WRONLY | O_NONBLOCK});
    // The failure is armed for one path only. The open of /dev/null must neither fail nor use it
    // up, so it is still there for the next open of /dev/audio.
    fail(Call::open, {.err = EACCES, .path = "/dev/audio"});
    errno = 0;
    const int other = open("/dev/null", O_RDONLY);
    EXPECT_GE(other, 0) << "other paths pass through, and do not take the failure";
    close(other);
    EXPECT_EQ(open("/dev/audio", O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(failure_armed(Call::open));
    EXPECT_EQ(open_calls("/dev/audio"), (std::vector<int>{O_WRONLY | O_NONBLOCK, O_WRONLY}))
        << "a failed open is recorded too";
}

// Each call passes descriptor -1, for which the system itself can only answer EBADF. An EINTR or a
// datagram therefore comes from the seam, and the final EBADF shows that nothing armed is left and
// the call went through.
TEST(HostVm, ReceiveSeamsInterruptAndInject) {
    fail(Call::sysrecvfrom, {.err = EINTR, .times = 2});
    char buf[8];
    for (int i = 0; i < 2; i++) {
        errno = 0;
        EXPECT_EQ(sysrecvfrom(-1, buf, sizeof buf, 0, nullptr, nullptr), -1);
        EXPECT_EQ(errno, EINTR);
    }
    inject_datagram({'h', 'i'}, 0xC0000207, 65535);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    EXPECT_EQ(sysrecvfrom(-1, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 2);
    EXPECT_EQ(ntohs(from.sin_port), 65535);
    errno = 0;
    EXPECT_EQ(sysrecvfrom(-1, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(HostVm, MarkAndReleaseForgetClassesDefinedAfterTheMark) {
    const int before = get_nbinclasses();
    // Taken before mark(), so the comparison at the end also shows that marking and releasing
    // leave no memory in use.
    const size_t used = heap_used();
    const Mark m = mark();
    define_class({"test/Temporary", "T.vorn", {}, {}});
    EXPECT_EQ(get_nbinclasses(), before + 1);
    release(m);
    EXPECT_EQ(get_nbinclasses(), before);
    EXPECT_EQ(find_class("test/Temporary"), nullptr);
    EXPECT_EQ(heap_used(), used);
}

} // namespace

namespace {

// The class is older than the mark but its table is younger. Release must therefore clear the
// pointer in a class that survives, or it would point into memory that later allocations reuse.
TEST(HostVm, ReleaseForgetsASlotTableBuiltAfterTheMark) {
    ClassBlock *cb = define_class({"test/LateTable", "L.vorn", {{"a", "I"}, {"b", "I"}}, {}});
    const Mark m = mark();
    makeslottable(cb);
    ASSERT_NE(cb->slotTable.addr, 0u);
    release(m);
    EXPECT_EQ(cb->slotTable.addr, 0u) << "the table itself was released";
    makeslottable(cb);
    ASSERT_EQ(cb->slotTableSize, 2);
    EXPECT_EQ(cb->slotTable.get()[1].get(), field(cb, "b"));
}

} // namespace

namespace {

TEST(HostVm, ALaterClassHidesAnEarlierOneOfTheSameNameUntilReleased) {
    ClassBlock *first = define_class({"test/Shadowed", "A.vorn", {{"a", "I"}}, {}});
    const Mark m = mark();
    ClassBlock *second = define_class({"test/Shadowed", "B.vorn", {{"b", "I"}}, {}});
    EXPECT_EQ(FindClass(nullptr, "test/Shadowed", 1), second);
    EXPECT_EQ(find_class("test/Shadowed"), second);
    // From here on the second class block is gone, and its pointer must not be followed.
    release(m);
    EXPECT_EQ(FindClass(nullptr, "test/Shadowed", 1), first);
}

TEST(HostVm, LibrariesLoadFromTheFolderGivenAtRunTime) {
    const Library lib = load_library("libsound.so");
    ASSERT_TRUE(lib.loaded()) << lib.error;
    EXPECT_EQ(lib.path, library_dir() + "/libsound.so");
    EXPECT_NE(lib.stub("Vorn_zel_audio_AudioDevice_audioOpen_stub"), nullptr);
    EXPECT_EQ(lib.stub("no_such_stub"), nullptr);

    // An empty folder makes the load fail with an error text, with no fallback to the usual
    // folder. Asking the unloaded library for a stub gives null.
    const Library missing = load_library("libsound.so", vmtest::temp_dir("empty"));
    EXPECT_FALSE(missing.loaded());
    EXPECT_NE(missing.error, "");
    EXPECT_EQ(missing.stub("Vorn_zel_audio_AudioDevice_audioOpen_stub"), nullptr);
}

TEST(HostVm, AFreshCopyIsAPrivateInstanceInTheGivenFolder) {
    const char *stub = "Vorn_zel_audio_AudioDevice_audioOpen_stub";
    const std::string into = vmtest::temp_dir("copy");
    const Library copy = load_fresh_copy("libsound.so", into);
    ASSERT_TRUE(copy.loaded()) << copy.error;
    EXPECT_EQ(copy.path, into + "/libsound.so");
    // Different addresses for the same stub mean two mapped instances, each with its own static
    // data.
    EXPECT_NE(copy.stub(stub), load_library("libsound.so").stub(stub));
    EXPECT_FALSE(load_fresh_copy("libsound.so", into + "/gone").loaded());
}

TEST(HostVm, ATempDirGoesWithAllItHoldsButNotWithAChildsCopy) {
    // Held in an optional so that reset() runs the destructor at a chosen moment, first in the
    // child and later in the parent.
    std::optional<TempDir> dir;
    dir.emplace("hostvm-tempdir");
    const std::string path = dir->path();
    EXPECT_EQ(path.rfind(temp_root() + "/hostvm-tempdir-", 0), 0u);
    std::filesystem::create_directory(path + "/inner");
    std::ofstream(path + "/inner/file") << "x";
    const int status = vmtest::run_isolated(
        [&] {
            dir.reset(); // a forked child's copy
            return std::filesystem::exists(path + "/inner/file") ? 0 : 1;
        },
        60);
    EXPECT_EQ(status, 0) << "the child removed its parent's folder";
    dir.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace

namespace {

// A child forked while a thread of the parent waits in the class table's hold can exit
// through exit(): no static object of the host VM waits, as it is destroyed, for a thread
// that only the parent has (a condition variable's waiter, say).
TEST(HostVm, AChildForkedWhileAThreadWaitsInTheClassTableHoldExits) {
    hold_class_table_read(1);
    std::thread reader([] { (void)get_binclasses(); });
    // The fork must wait until the reader is really inside the hold; earlier, the child would not
    // inherit the state under test.
    ASSERT_TRUE(vmtest::wait_until([] { return class_table_held(); }, std::chrono::seconds(10)));
    // exit(), not the _exit of a child's return: the static objects' destructors run.
    const int status = vmtest::run_isolated([]() -> int { std::exit(0); }, 30);
    // Must come before the join: the reader cannot finish while it is held.
    release_class_table();
    reader.join();
    EXPECT_EQ(status, 0) << "-1: the child hung in its exit";
}

TEST(HostVm, TheGuardedPageLiesInVmMemoryAndFaultsOnARead) {
    void *page = guarded_page();
    EXPECT_LT(reinterpret_cast<uintptr_t>(page), uintptr_t{1} << 31);
    const int status = vmtest::run_isolated(
        [&] {
            (void)*static_cast<volatile uint8_t *>(page);
            // Reached only if the read went through; the status 0 then fails the check below.
            return 0;
        },
        60);
    EXPECT_NE(status, 0) << "the read did not fault";
}

} // namespace
