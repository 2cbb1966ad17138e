// The agent's slot getters and objectId with fuzzer-chosen objects, slot numbers and field
// values, on both builds, which must agree.
//
// The image holds a class with a field of every signature kind, static and instance, with
// gaps in its slot table and signatures no getter accepts; classes without fields; and each
// iteration makes the objects the getters are asked about: an instance whose fields hold
// fuzzer-chosen words, class objects, arrays of each element type, a string, a thread, null.
#include <cstring>

#include "fuzzvm.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

const char *const kSignatures[] = {
    "Z",
    "B",
    "C",
    "S",
    "I",
    "F",
    "J",
    "D",
    "Lvorn/lang/Object;",
    "[I",
    "[[B",
    "V",
    "",
    "(I)V",
    "A",
    "E",
    "\x80",
    "Lvorn/lang/String;",
    "[Lvorn/lang/Object;",
};

struct Image {
    Builds agent{"dbgagent"};
    ClassBlock *fields = nullptr;
    ClassBlock *empty = nullptr;
    ClassBlock *gaps = nullptr;
};

Image *image;

bool is_array_sig(const char *sig) {
    return sig[0] == '[';
}
bool is_ref_sig(const char *sig) {
    return sig[0] == 'L' || sig[0] == '[';
}

void build_image() {
    image = new Image;
    hostvm::ClassDef fields{"fuzz/Fields", "Fields.vorn", {}, {}};
    int n = 0;
    for (const char *sig : kSignatures) {
        const std::string id = std::to_string(n++);
        fields.fields.push_back({"i" + id, sig, 0, 0});
        fields.fields.push_back({"s" + id, sig, static_cast<uint16_t>(ACC_STATIC | 0x0001), 0});
        if (n % 4 == 0)
            fields.fields.push_back({"", "", 0, 0}); // an empty slot-table entry
    }
    image->fields = hostvm::define_class(fields);
    image->empty = hostvm::define_class({"fuzz/Empty", "Empty.vorn", {}, {}});
    image->gaps = hostvm::define_class(
        {"fuzz/Gaps", "Gaps.vorn", {{"", "", 0, 0}, {"", "", 0, 0}, {"", "", 0, 0}}, {}});
}

// The objects one iteration asks about, made after its mark.
struct Objects {
    std::vector<Handle *> all;    // null first
    std::vector<Handle *> arrays; // null first
};

Objects make_objects(Input &in) {
    Objects o;
    o.arrays = {nullptr, hostvm::new_int_array({1, -2, 3}), hostvm::new_byte_array(in.bytes(40)),
                hostvm::new_array(T_CLASS, static_cast<int>(in.count(6)), hostvm::object_class()),
                hostvm::new_int_array({})};
    Handle *instance = hostvm::new_object(image->fields);
    o.all = {nullptr,
             instance,
             hostvm::class_object(image->fields),
             hostvm::class_object(image->empty),
             hostvm::new_object(image->empty),
             hostvm::class_object(image->gaps),
             hostvm::new_object(image->gaps),
             hostvm::new_string(in.text(20)),
             hostvm::class_object(hostvm::class_class()),
             hostvm::new_thread({false, {}, std::nullopt})};
    o.all.insert(o.all.end(), o.arrays.begin() + 1, o.arrays.end());

    // Field values: any words, except that a reference field holds what its type allows.
    makeslottable(image->fields);
    for (int i = 0; i < image->fields->slotTableSize; i++) {
        FieldBlock *fb = image->fields->slotTable.get()[i];
        if (fb == nullptr)
            continue;
        const char *sig = fb->signature;
        uint32_t *at = (fb->access & ACC_STATIC) != 0
                           ? hostvm::static_addr(image->fields, fb->name.get())
                           : hostvm::field_addr(instance, fb->name.get());
        if (is_ref_sig(sig)) {
            const auto &pool = is_array_sig(sig) ? o.arrays : o.all;
            *at = vm_addr(pool[in.below(static_cast<uint32_t>(pool.size()))]);
        } else {
            at[0] = in.u32();
            if (sig[0] == 'J' || sig[0] == 'D')
                at[1] = in.u32();
        }
    }
    return o;
}

struct Getter {
    const char *stub;
    bool ref_result;
    bool array_result; // a non-null result must be an array
};

const Getter kGetters[] = {
    {"Vorn_zel_tools_debug_Agent_getSlotObject_stub", true, false},
    {"Vorn_zel_tools_debug_Agent_getSlotArray_stub", true, true},
    {"Vorn_zel_tools_debug_Agent_getSlotSignature_stub", true, true},
    {"Vorn_zel_tools_debug_Agent_getSlotArraySize_stub", false, false},
    {"Vorn_zel_tools_debug_Agent_getSlotBoolean_stub", false, false},
    {"Vorn_zel_tools_debug_Agent_getSlotInt_stub", false, false},
    {"Vorn_zel_tools_debug_Agent_getSlotLong_stub", false, false},
    {"Vorn_zel_tools_debug_Agent_getSlotFloat_stub", false, false},
};

const char *const kAllowed[] = {
    NULL_POINTER_EXCEPTION,
    OUT_OF_MEMORY_ERROR,
    ILLEGAL_ARGUMENT_EXCEPTION ": not an object",
    ILLEGAL_ACCESS_ERROR ": invalid slot type",
    ILLEGAL_ACCESS_ERROR ": invalid slot",
};

void check_posted(const Outcome &o, const char *stub) {
    for (const std::string &p : o.posted) {
        bool known = false;
        for (const char *a : kAllowed)
            known = known || p == a;
        FUZZ_CHECK(known, std::string(stub) + " posted " + p);
    }
}

void object_id(Handle *object) {
    const Outcome o = call_both(image->agent, "Vorn_zel_tools_debug_Agent_objectId_stub",
                                {0, ref(object)}, false);
    FUZZ_CHECK(o.slots[0] == vm_addr(object) && o.posted.empty(), describe(o));
}

// One input: its objects, then up to 64 reads of their slots.
void one_input(Input &in) {
    const Objects objects = make_objects(in);
    const int slots = image->fields->slotTableSize;
    for (int op = 0; op < 64 && !in.empty(); op++) {
        const uint8_t choice = in.u8();
        Handle *object = objects.all[in.below(static_cast<uint32_t>(objects.all.size()))];
        if (choice % 16 == 15) {
            object_id(object);
            continue;
        }
        const Getter &g = kGetters[choice % 8];
        const int32_t slot = in.around(slots);
        // Now and then the int array of getSlotSignature cannot be allocated.
        const bool starve = (choice & 0x80) != 0 && in.flag();
        const Outcome o =
            call_both(image->agent, g.stub, {0, ref(object), word(slot)}, g.ref_result,
                      starve ? std::function<void()>([] { hostvm::fail(hostvm::Call::ArrayAlloc); })
                             : nullptr);
        check_posted(o, g.stub);
        const long width = std::strstr(g.stub, "Long") != nullptr ? 2 : 1;
        FUZZ_CHECK(o.width == width, describe(o));
        Handle *result = g.ref_result ? slot_handle(o.slots[0]) : nullptr;
        if (result != nullptr && g.array_result)
            FUZZ_CHECK(handle_is_array(result), describe(o));
        if (!o.posted.empty() && g.ref_result)
            FUZZ_CHECK(result == nullptr, "a result with an exception: " + describe(o));
    }
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
