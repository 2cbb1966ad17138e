// Reading fields by slot number through the agent's getters, in both builds: the values of
// every kind of field through an instance and through a class object, the type codes of
// signatures, and what each getter posts when there is no field of its type to read.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;
using vmtest::double_bits;
using vmtest::float_bits;

enum Getter { SIGNATURE, OBJECT, ARRAY, ARRAY_SIZE, BOOLEAN, INT, FLOAT, LONG, GETTERS };
const char *const kMethod[GETTERS] = {
    "getSlotSignature", "getSlotObject", "getSlotArray", "getSlotArraySize",
    "getSlotBoolean",   "getSlotInt",    "getSlotFloat", "getSlotLong",
};

FieldDef inst(const char *name, const char *sig) {
    return {name, sig, 0, 0};
}
FieldDef stat(const char *name, const char *sig, uint64_t value) {
    return {name, sig, ACC_STATIC, value};
}
FieldDef gap() {
    return {"", "", 0, 0};
}

// One class with a field of every kind, instance and static, and gaps in its slot table.
struct Fixture {
    ClassBlock *cb;
    Handle *cls; // its class object
    Handle *obj; // an instance
    Handle *text;
    Handle *five;  // held by the instance
    Handle *three; // held statically
    int size;      // of the slot table, once the VM has built it
};

const Fixture &fixture() {
    static const Fixture f = [] {
        Fixture f{};
        f.text = new_string("held");
        f.five = new_int_array({1, 2, 3, 4, 5});
        f.three = new_int_array({7, 8, 9});
        const double near_max = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 102);
        const std::vector<FieldDef> fields = {
            inst("iInt", "I"),
            gap(),
            inst("iBool", "Z"),
            inst("iByte", "B"),
            inst("iChar", "C"),
            inst("iShort", "S"),
            inst("iLong", "J"),
            inst("iFloat", "F"),
            inst("iDouble", "D"),
            inst("iObj", "Lvorn/lang/String;"),
            inst("iArr", "[I"),
            inst("iNullObj", "Lvorn/lang/String;"),
            inst("iNullArr", "[I"),
            inst("iVoid", "V"),
            inst("iEmpty", ""),
            stat("sInt", "I", 42),
            stat("sLong", "J", 0xFEDCBA9876543210u),
            stat("sDouble", "D", double_bits(2.5)),
            stat("sHuge", "D", double_bits(1e300)),
            stat("sNegHuge", "D", double_bits(-1e300)),
            stat("sNearMax", "D", double_bits(near_max)),
            stat("sFloat", "F", float_bits(-0.25f)),
            stat("sObj", "Lvorn/lang/String;", vm_addr(f.text)),
            stat("sArr", "[I", vm_addr(f.three)),
            stat("sBool", "Z", 2),
            stat("sBoolHigh", "Z", 0x100), // its low byte is 0
            stat("sBoolSign", "Z", 0x80000000),
            gap(),
        };
        f.cb = define_class({"test/Slots", "Slots.vorn", fields, {}});
        f.size = static_cast<int>(fields.size());
        // Right after the slot table, a word that reads as a valid entry (the int field's):
        // a getter that took slot slotTableSize for a slot would find a field there and read
        // it, in every build and not only where a redzone follows the table.
        makeslottable(f.cb);
        auto *table = static_cast<VmPtr<FieldBlock> *>(alloc((f.size + 1) * sizeof(uint32_t)));
        std::copy(f.cb->slotTable.get(), f.cb->slotTable.get() + f.size, table);
        table[f.size] = field(f.cb, "iInt");
        f.cb->slotTable = table;
        f.cls = class_object(f.cb);
        f.obj = new_object(f.cb);
        set_int(f.obj, "iInt", -123456);
        set_int(f.obj, "iBool", 7);
        set_int(f.obj, "iByte", -5);
        set_int(f.obj, "iChar", 0xFFFF);
        set_int(f.obj, "iShort", -300);
        set_long(f.obj, "iLong", 0x0123456789ABCDEF);
        set_float(f.obj, "iFloat", 1.5f);
        set_double(f.obj, "iDouble", 0.1);
        set_ref(f.obj, "iObj", f.text);
        set_ref(f.obj, "iArr", f.five);
        return f;
    }();
    return f;
}

int slot_number(const char *field) {
    const int s = slot_of(fixture().cb, field);
    EXPECT_GE(s, 0) << field;
    return s;
}

// The result Slots as one value: both for a long, the first for the others.
uint64_t result_bits(const Result &r, Getter g) {
    return g == LONG ? static_cast<uint64_t>(r.wide()) : r.slots[0];
}

class Slots : public testing::TestWithParam<std::string> {
  protected:
    Result get(Getter g, Handle *object, int32_t slot) {
        Result r = agentcall::call_for_result(lib_, kMethod[g],
                                              {handle_slot(object), static_cast<Slot>(slot)});
        EXPECT_EQ(r.width, g == LONG ? 2 : 1) << kMethod[g];
        return r;
    }
    Result get(Getter g, Handle *object, const char *field) {
        return get(g, object, slot_number(field));
    }

    vmtest::Library lib_{GetParam()};
};

TEST_P(Slots, EachGetterReadsItsKindThroughAnInstanceOrAClassObject) {
    const Fixture &f = fixture();
    const struct {
        Handle *object;
        const char *field;
        Getter getter;
        uint64_t value; // the result Slots, as result_bits gives them
    } cases[] = {
        {f.obj, "iInt", INT, static_cast<Slot>(-123456)},
        {f.obj, "iBool", INT, 7}, // the raw word
        {f.obj, "iBool", BOOLEAN, 1},
        {f.obj, "iByte", INT, static_cast<Slot>(-5)},
        {f.obj, "iChar", INT, 0xFFFF},
        {f.obj, "iShort", INT, static_cast<Slot>(-300)},
        {f.obj, "iVoid", INT, 0},
        {f.obj, "iLong", LONG, 0x0123456789ABCDEF},
        {f.obj, "iFloat", FLOAT, float_bits(1.5f)},
        {f.obj, "iDouble", FLOAT, float_bits(0.1f)}, // rounded to the nearest single
        {f.obj, "iObj", OBJECT, vm_addr(f.text)},
        {f.obj, "iArr", ARRAY, vm_addr(f.five)},
        {f.obj, "iArr", ARRAY_SIZE, 5},
        {f.obj, "iNullObj", OBJECT, 0},
        {f.obj, "iNullArr", ARRAY, 0},
        {f.obj, "iNullArr", ARRAY_SIZE, 0},
        {f.cls, "sInt", INT, 42},
        {f.obj, "sInt", INT, 42},
        {f.cls, "sLong", LONG, 0xFEDCBA9876543210},
        {f.obj, "sLong", LONG, 0xFEDCBA9876543210},
        {f.cls, "sDouble", FLOAT, float_bits(2.5f)},
        {f.cls, "sHuge", FLOAT, float_bits(INFINITY)},
        {f.cls, "sNegHuge", FLOAT, float_bits(-INFINITY)},
        {f.cls, "sNearMax", FLOAT, float_bits(FLT_MAX)}, // below half an ulp past the range
        {f.cls, "sFloat", FLOAT, float_bits(-0.25f)},
        {f.cls, "sObj", OBJECT, vm_addr(f.text)},
        {f.obj, "sObj", OBJECT, vm_addr(f.text)},
        {f.cls, "sArr", ARRAY, vm_addr(f.three)},
        {f.cls, "sArr", ARRAY_SIZE, 3},
        {f.cls, "sBool", BOOLEAN, 1},
        {f.cls, "sBool", INT, 2},
        {f.cls, "sBoolHigh", BOOLEAN, 1},
        {f.cls, "sBoolSign", BOOLEAN, 1},
    };
    for (const auto &c : cases) {
        const Result r = get(c.getter, c.object, c.field);
        SCOPED_TRACE(std::string(kMethod[c.getter]) + " of " + c.field +
                     (c.object == f.cls ? " through the class object" : ""));
        EXPECT_EQ(r.posted, Posts{});
        EXPECT_EQ(result_bits(r, c.getter), c.value);
    }
}

// A native 8-byte load of these would be misaligned; the sanitizer suite would report it.
TEST_P(Slots, SixtyFourBitValuesSitAtFourModEight) {
    const Fixture &f = fixture();
    for (const char *name : {"sLong", "sDouble"})
        EXPECT_EQ(field(f.cb, name)->value % 8, 4u) << name;
    for (const char *name : {"iLong", "iDouble"})
        EXPECT_EQ(vm_addr(field_addr(f.obj, name)) % 8, 4u) << name;
}

TEST_P(Slots, StaticLongIsReadThroughThePointerInValue) {
    ClassBlock *cb = define_class({"test/Moving", "M.vorn", {stat("v", "J", 1)}, {}});
    put_wide(static_addr(cb, "v"), 0x7FFFFFFF00000001);
    const Result r = get(LONG, class_object(cb), 0);
    EXPECT_EQ(r.wide(), 0x7FFFFFFF00000001);
}

// For each field, the getters other than its own refuse it; getSlotSignature takes all.
TEST_P(Slots, GettersRefuseFieldsOfAnotherType) {
    const struct {
        const char *field;
        std::vector<Getter> accepted;
    } cases[] = {
        {"iInt", {INT}},     {"iBool", {BOOLEAN, INT}},
        {"iByte", {INT}},    {"iChar", {INT}},
        {"iShort", {INT}},   {"iLong", {LONG}},
        {"iFloat", {FLOAT}}, {"iDouble", {FLOAT}},
        {"iObj", {OBJECT}},  {"iArr", {ARRAY, ARRAY_SIZE}},
        {"iVoid", {INT}},    {"iEmpty", {}},
    };
    for (const auto &c : cases) {
        for (int g = OBJECT; g < GETTERS; g++) {
            const auto getter = static_cast<Getter>(g);
            SCOPED_TRACE(std::string(kMethod[g]) + " of " + c.field);
            const bool accepted =
                std::find(c.accepted.begin(), c.accepted.end(), getter) != c.accepted.end();
            const Result r = get(getter, fixture().obj, c.field);
            if (accepted)
                EXPECT_EQ(r.posted, Posts{});
            else if (getter == OBJECT || getter == ARRAY || getter == ARRAY_SIZE)
                EXPECT_EQ(r.posted, Posts{kNotObject});
            else
                EXPECT_EQ(r.posted, Posts{kBadType});
            EXPECT_TRUE(accepted || result_bits(r, getter) == 0);
        }
    }
}

// What each getter posts where there is no field: a null object, a slot out of range or
// empty, an array (which has no slot table). The result is always the neutral value.
TEST_P(Slots, WithoutAFieldEachGetterAnswersWithItsFailureRow) {
    const Fixture &f = fixture();
    const int size = f.size;
    const Posts null_row[GETTERS] = {
        {kNull}, {kNull}, {kNull}, {kNull}, {kNull}, {kNull}, {kNull, kBadType}, {kNull, kBadType},
    };
    const Posts empty_row[GETTERS] = {
        {}, {kNotObject}, {kNotObject}, {kNotObject}, {}, {}, {kBadType}, {kBadType},
    };
    const struct {
        const char *what;
        Handle *object;
        int32_t slot;
        const Posts *row;
    } cases[] = {
        {"null object", nullptr, 0, null_row},
        {"slot -1", f.obj, -1, empty_row},
        {"slot slotTableSize", f.obj, size, empty_row},
        {"slot INT32_MIN", f.obj, INT32_MIN, empty_row},
        {"slot 65536", f.obj, 65536, empty_row},
        {"empty slot", f.obj, 1, empty_row},
        {"last slot, empty", f.cls, size - 1, empty_row},
        {"class object, slot -1", f.cls, -1, empty_row},
        {"int array", new_int_array({1, 2, 3}), 0, empty_row},
        {"object array", new_array(T_CLASS, 4, f.cb), 1, empty_row},
        {"empty byte array", new_byte_array({}), 0, empty_row},
    };
    for (const auto &c : cases) {
        for (int g = 0; g < GETTERS; g++) {
            SCOPED_TRACE(std::string(kMethod[g]) + ", " + c.what);
            const Result r = get(static_cast<Getter>(g), c.object, c.slot);
            EXPECT_EQ(r.posted, c.row[g]);
            EXPECT_EQ(result_bits(r, static_cast<Getter>(g)), 0u);
        }
    }
}

// A class object's data is its ClassBlock: an instance field has no value there. These
// offsets lie past the ClassBlock, so a read that went ahead would leave it.
TEST_P(Slots, InstanceFieldThroughAClassObjectIsRefused) {
    std::vector<FieldDef> fields;
    for (int i = 0; i < 24; i++)
        fields.push_back(inst(("pad" + std::to_string(i)).c_str(), "I"));
    for (const auto &[name, sig] :
         std::vector<std::pair<const char *, const char *>>{{"fInt", "I"},
                                                            {"fBool", "Z"},
                                                            {"fLong", "J"},
                                                            {"fFloat", "F"},
                                                            {"fDouble", "D"},
                                                            {"fObj", "Lvorn/lang/String;"},
                                                            {"fArr", "[I"},
                                                            {"fVoid", "V"}})
        fields.push_back(inst(name, sig));
    ClassBlock *cb = define_class({"test/Far", "Far.vorn", fields, {}});
    Handle *cls = class_object(cb);
    Handle *obj = new_object(cb);
    set_int(obj, "fInt", 99);
    const struct {
        const char *field;
        Getter getter;
        Posts posted;
    } cases[] = {
        {"fInt", INT, {kBadSlot}},
        {"fBool", BOOLEAN, {kBadSlot}},
        {"fBool", INT, {kBadSlot}},
        {"fLong", LONG, {kBadSlot}},
        {"fFloat", FLOAT, {kBadSlot}},
        {"fDouble", FLOAT, {kBadSlot}},
        {"fObj", OBJECT, {kBadSlot}},
        {"fArr", ARRAY, {kBadSlot}},
        {"fArr", ARRAY_SIZE, {kBadSlot}},
        {"fInt", LONG, {kBadType}}, // the type is tested first
        {"fVoid", INT, {}},
        {"fInt", SIGNATURE, {}}, // no value is read
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(kMethod[c.getter]) + " of " + c.field);
        EXPECT_GE(field(cb, c.field)->value, sizeof(ClassBlock));
        const Result r = get(c.getter, cls, slot_of(cb, c.field));
        EXPECT_EQ(r.posted, c.posted);
        EXPECT_TRUE(c.getter == SIGNATURE || result_bits(r, c.getter) == 0);
    }
    EXPECT_EQ(get(INT, obj, slot_of(cb, "fInt")).word(), 99) << "an instance still reads it";
}

TEST_P(Slots, SignatureGivesOneTypeCodePerCharacter) {
    const struct {
        const char *sig;
        std::vector<int32_t> codes;
    } cases[] = {
        {"[I", {9, 4}},
        {"J", {5}},
        {"Z", {0}},
        {"", {}},
        {"Lvorn/lang/String;",
         {17, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1}},
        {"(I)V", {-1, 4, -1, 11}},
        {"A[BCLEFD(IJSVZ", {-1, 9, 1, 2, 17, -1, 6, 7, -1, 4, 5, 3, 11, 0}},
        {"\x80I\xff", {-1, 4, -1}},             // bytes above 0x7F match nothing
        {"\xc9\xda\xdb\xcc", {-1, -1, -1, -1}}, // 'I', 'Z', '[' and 'L' with the top bit set
        {"XQ;/0a", {-1, -1, -1, -1, -1, -1}},   // characters in no row of the table
    };
    std::vector<FieldDef> fields;
    for (const auto &c : cases)
        fields.push_back(inst(("f" + std::to_string(fields.size())).c_str(), c.sig));
    ClassBlock *cb = define_class({"test/Signatures", "Sig.vorn", fields, {}});
    Handle *obj = new_object(cb);
    for (size_t i = 0; i < fields.size(); i++) {
        SCOPED_TRACE("signature \"" + fields[i].sig + "\"");
        const Result r = get(SIGNATURE, obj, static_cast<int32_t>(i));
        EXPECT_EQ(r.posted, Posts{});
        Handle *codes = r.ref();
        ASSERT_NE(codes, nullptr);
        EXPECT_EQ(codes->methods & 0x1F, static_cast<uint32_t>(T_INT));
        ASSERT_EQ(array_count(codes), cases[i].codes.size());
        const auto *got = reinterpret_cast<const int32_t *>(array_words(codes));
        EXPECT_EQ(std::vector<int32_t>(got, got + cases[i].codes.size()), cases[i].codes);
    }
    EXPECT_NE(get(SIGNATURE, class_object(cb), 0).ref(), nullptr) << "through the class object";
}

// The VM makes the slot table valid only on request: every getter asks on every call, also
// when the table exists, and asks for the represented class when given a class object.
TEST_P(Slots, EveryGetterAsksForTheSlotTableOnEveryCall) {
    const Fixture &f = fixture();
    for (Handle *object : {f.obj, f.cls}) {
        for (int g = 0; g < GETTERS; g++) {
            for (int round = 0; round < 2; round++) {
                const int before = makeslottable_calls(f.cb);
                get(static_cast<Getter>(g), object, 0);
                EXPECT_GT(makeslottable_calls(f.cb), before) << kMethod[g] << " round " << round;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Slots, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
