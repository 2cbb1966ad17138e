// The agent's listings, in both builds: getClasses, and getMethods and getFields with their
// Field objects, the element class in the extra word, and the failures.
#include "agentcall.h"
#include "vm/services.h"

namespace {

using namespace hostvm;
using namespace agentcall;

// The slots of a Field object.
struct FieldView {
    // In a method listing this is the position in the class's method array. In a field listing it
    // is the slot number, so gaps count.
    int32_t index;
    std::string name, sig;
    uint32_t access;
    // The class object's Handle, not its ClassBlock, so tests compare it with class_object(...).
    Handle *declaring;
};

// The initializers fill FieldView by position and must stay in the order of its members. The index
// is cast to signed to match the int32_t member.
FieldView view(Handle *f) {
    return {static_cast<int32_t>(slot(f, FIELD_INDEX)), string_value(slot_ref(f, FIELD_NAME)),
            string_value(slot_ref(f, FIELD_SIGNATURE)), slot(f, FIELD_ACCESS),
            slot_ref(f, FIELD_DECLARING_CLASS)};
}

// The elements of an object array, then the extra word after them.
std::vector<uint32_t> elements(Handle *list) {
    // The count leaves out the extra word, so copying n words stops just before it.
    const uint32_t n = array_count(list);
    return std::vector<uint32_t>(array_words(list), array_words(list) + n);
}
// The extra word sits at index count, one past the last element: word 3 of a list of three, word 0
// of an empty one.
uint32_t extra_word(Handle *list) {
    return array_words(list)[array_count(list)];
}

ClassBlock *field_class() {
    return find_class(FIELD_CLASS);
}

// The three code bytes are filler; these tests check only what a listing reports of a method.
MethodDef method_def(const char *name, const char *sig, uint16_t access) {
    MethodDef m;
    m.name = name;
    m.sig = sig;
    m.access = access;
    m.code = {0, 1, 2};
    return m;
}

// Each test runs once per build name, which selects the library under test. Apart from the trace
// text, the expectations are the same for every build.
class Listings : public testing::TestWithParam<std::string> {
  protected:
    Result listing(const char *method, Handle *cls) {
        return agentcall::call_for_result(lib_, method, {handle_slot(cls)});
    }
    bool debug() const { return vmtest::is_debug(GetParam()); }

    // The test parameter is already set when the fixture is constructed, so a member initializer
    // can use it.
    vmtest::Library lib_{GetParam()};
};

TEST_P(Listings, ClassesAreTheClassObjectsInLoadOrder) {
    ClassBlock *a = define_class({"test/ListedA", "A.vorn", {}, {}});
    ClassBlock *b = define_class({"test/ListedB", "B.vorn", {}, {}});
    const Result r = agentcall::call_for_result(lib_, "getClasses", {});
    EXPECT_EQ(r.width, 1);
    EXPECT_EQ(r.posted, Posts{});
    Handle *list = r.ref();
    ASSERT_NE(list, nullptr);
    // The low five bits of an array's methods word carry its element type, here the code for
    // object arrays.
    EXPECT_EQ(list->methods & 0x1F, static_cast<uint32_t>(T_CLASS));
    // Read after the call, so the lengths match only if no class is added after the agent has
    // taken its count.
    const int n = get_nbinclasses();
    ASSERT_EQ(array_count(list), static_cast<uint32_t>(n));
    std::vector<uint32_t> expected;
    for (int i = 0; i < n; i++)
        expected.push_back(vm_addr(class_object(get_binclasses()[i])));
    EXPECT_EQ(elements(list), expected);
    // The two classes were defined last, so they fill the last two places however many classes
    // were loaded before them.
    EXPECT_EQ(elements(list)[n - 2], vm_addr(class_object(a)));
    EXPECT_EQ(elements(list)[n - 1], vm_addr(class_object(b)));
    EXPECT_EQ(extra_word(list), vm_addr(class_class())) << "the class-of-classes itself";
}

TEST_P(Listings, MethodsAreFieldObjectsInArrayOrder) {
    ClassBlock *cb = define_class(
        {"test/Methods",
         "Methods.vorn",
         {},
         {method_def("<init>", "()V", 0x0001), method_def("run", "(I[Lvorn/lang/String;)J", 0x0009),
          method_def("all", "()V", 0xFFFF)}});
    // A method inherited from elsewhere names its own declaring class.
    method(cb, 1)->fb.classBlock = object_class();
    const Result r = listing("getMethods", class_object(cb));
    EXPECT_EQ(r.posted, Posts{});
    Handle *list = r.ref();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(extra_word(list), vm_addr(field_class()));
    // The loop below indexes elements 0 to 2, so a list of another length must end the test here.
    ASSERT_EQ(array_count(list), 3u);
    const struct {
        const char *name, *sig;
        uint32_t access;
        ClassBlock *declaring;
    } expected[] = {
        {"<init>", "()V", 0x0001, cb},
        {"run", "(I[Lvorn/lang/String;)J", 0x0009, object_class()},
        {"all", "()V", 0xFFFF, cb}, // zero-extended
    };
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(expected[i].name);
        Handle *f = slot_handle(elements(list)[i]);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(handle_methodtable(f)->classdescriptor.get(), field_class());
        const FieldView v = view(f);
        EXPECT_EQ(v.index, i);
        EXPECT_EQ(v.name, expected[i].name);
        EXPECT_EQ(v.sig, expected[i].sig);
        // The 0xFFFF row tells the two widenings apart: zero extension gives 0x0000FFFF, sign
        // extension would give 0xFFFFFFFF.
        EXPECT_EQ(v.access, expected[i].access);
        EXPECT_EQ(v.declaring, class_object(expected[i].declaring)) << "a class object Handle";
    }
}

TEST_P(Listings, ClassWithoutMethodsGivesAnEmptyListWithTheElementClass) {
    ClassBlock *cb = define_class({"test/NoMethods", "N.vorn", {}, {}});
    const Result r = listing("getMethods", class_object(cb));
    ASSERT_NE(r.ref(), nullptr);
    EXPECT_EQ(array_count(r.ref()), 0u);
    // Even with no elements the array has a body of one word, which holds the element class.
    EXPECT_EQ(extra_word(r.ref()), vm_addr(field_class()));
}

TEST_P(Listings, FieldsFollowTheSlotTableWithNullsForItsGaps) {
    // The unnamed entries are the gaps: slots 0, 3 and 5, so one leads, one lies between fields
    // and one trails.
    ClassBlock *cb = define_class({"test/Fields",
                                   "Fields.vorn",
                                   {{"", "", 0, 0},
                                    {"count", "I", 0x0002, 0},
                                    {"TOTAL", "J", 0x0019, 5},
                                    {"", "", 0, 0},
                                    {"name", "Lvorn/lang/String;", 0x8000, 0},
                                    {"", "", 0, 0}},
                                   {}});
    field(cb, "name")->classBlock = object_class();
    // The counter is compared with its earlier value, so only slot table builds made during the
    // listing count, and there must be exactly one.
    const int before = makeslottable_calls(cb);
    const Result r = listing("getFields", class_object(cb));
    EXPECT_EQ(makeslottable_calls(cb), before + 1);
    EXPECT_EQ(r.posted, Posts{});
    Handle *list = r.ref();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(array_count(list), cb->slotTableSize);
    // Six, not three: gaps keep their places, including the trailing one.
    ASSERT_EQ(array_count(list), 6u);
    EXPECT_EQ(extra_word(list), vm_addr(field_class()));
    const struct {
        int slot;
        const char *name, *sig;
        uint32_t access;
        ClassBlock *declaring;
    } expected[] = {
        {1, "count", "I", 0x0002, cb},
        {2, "TOTAL", "J", 0x0019, cb}, // static: 0x0008 passes through with the rest
        {4, "name", "Lvorn/lang/String;", 0x8000, object_class()},
    };
    std::vector<uint32_t> nulls;
    // The comparison stores 1 for a null element and 0 for an object, giving 1, 0, 0, 1, 0, 1 for
    // the table above.
    for (const uint32_t e : elements(list))
        nulls.push_back(e == 0);
    EXPECT_EQ(nulls, (std::vector<uint32_t>{1, 0, 0, 1, 0, 1}));
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        const FieldView v = view(slot_handle(elements(list)[e.slot]));
        EXPECT_EQ(v.index, e.slot);
        EXPECT_EQ(v.name, e.name);
        EXPECT_EQ(v.sig, e.sig);
        EXPECT_EQ(v.access, e.access);
        EXPECT_EQ(v.declaring, class_object(e.declaring));
    }
}

// The listed index is what the getters take: slot n of the listing reads slot n.
TEST_P(Listings, ListedFieldIndexIsAcceptedByTheGetters) {
    // The leading gap puts a in slot 1 and b in slot 2. An index that counted only real fields
    // would give 0 and 1, and the reads below would miss their values.
    ClassBlock *cb = define_class(
        {"test/Indexed", "I.vorn", {{"", "", 0, 0}, {"a", "I", 0, 0}, {"b", "I", 8, 77}}, {}});
    Handle *obj = new_object(cb);
    set_int(obj, "a", 11);
    Handle *list = listing("getFields", class_object(cb)).ref();
    ASSERT_NE(list, nullptr);
    const FieldView a = view(slot_handle(elements(list)[1]));
    const FieldView b = view(slot_handle(elements(list)[2]));
    EXPECT_EQ(
        agentcall::call_for_result(lib_, "getSlotInt", {handle_slot(obj), Slot(a.index)}).word(),
        11);
    // Field b is static (access 8), so it is read through the class object rather than an
    // instance, and 77 is the value given in its definition.
    EXPECT_EQ(agentcall::call_for_result(lib_, "getSlotInt",
                                         {handle_slot(class_object(cb)), Slot(b.index)})
                  .word(),
              77);
}

TEST_P(Listings, MissingFieldClassLeavesTheExtraWordNullAndPostsNothing) {
    ClassBlock *cb = define_class(
        {"test/NoFieldClass", "N.vorn", {{"a", "I", 0, 0}}, {method_def("m", "()V", 0)}});
    for (const char *method : {"getMethods", "getFields"}) {
        fail(Call::FindClass);
        const Result r = listing(method, class_object(cb));
        EXPECT_EQ(r.posted, Posts{}) << method;
        ASSERT_NE(r.ref(), nullptr) << method;
        EXPECT_EQ(array_count(r.ref()), 1u);
        EXPECT_EQ(extra_word(r.ref()), 0u) << method;
        // The failed lookup costs only the extra word: the class's single method or field is still
        // listed as an object.
        EXPECT_NE(elements(r.ref())[0], 0u) << method;
    }
}

TEST_P(Listings, FieldThatCannotBeMadeIsTracedInTheDebugBuild) {
    // With one method and one field, each listing tries to make a single Field object, so a debug
    // build traces exactly one line.
    ClassBlock *cb =
        define_class({"test/Traced", "T.vorn", {{"a", "I", 0, 0}}, {method_def("m", "()V", 0)}});
    // Obtained before the constructor failure is set, so that failure cannot affect it.
    Handle *cls = class_object(cb);
    for (const char *method : {"getMethods", "getFields"}) {
        const std::string traced =
            agentcall::traced_by(GetParam(), [&](const vmtest::Library &lib) {
                // The failure is set inside the callback, just before the call, which goes to the
                // library handed in and not to the fixture's lib_.
                fail(Call::execute_vorn_constructor);
                agentcall::call_for_result(lib, method, {handle_slot(cls)});
            });
        EXPECT_EQ(traced, debug() ? "agent: agent: hfield==0\n" : "") << method;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Listings, testing::ValuesIn(vmtest::builds("dbgagent")));

} // namespace
