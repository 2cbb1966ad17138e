// Planting and removing breakpoints at fuzzer-chosen pcs (inside, just outside and far from
// every method's code, and in a byte array that merely looks like code) with fuzzer-chosen
// opcodes, alternating between the two builds, which share the bytecode as two debuggers
// would. After every call the bytecode must be exactly what a model of the two rules says:
// plant where the byte is not 202, remove where it is, nothing anywhere else.
#include <cstring>

#include "fuzzvm.h"
#include "vm/services.h"

using namespace fuzzvm;

namespace {

constexpr uint8_t kBreakpoint = 202;

struct Image {
    Builds agent{"dbgagent"};
    std::vector<MethodBlock *> methods;
    Handle *lookalike = nullptr; // a byte array that holds opcodes but is no method's code
};

Image *image;

void build_image() {
    image = new Image;
    ClassBlock *cb =
        hostvm::define_class({"fuzz/Patched",
                              "Patched.vorn",
                              {},
                              {{"one", "()V", 0, std::vector<uint8_t>(1), {}, {}, 0},
                               {"seven", "()V", 0, std::vector<uint8_t>(7), {}, {}, 0},
                               {"empty", "()V", 0, {}, {}, {}, 0},
                               {"long", "()V", 0, std::vector<uint8_t>(64), {}, {}, 0}}});
    for (int i = 0; i < cb->methodsCount; i++)
        image->methods.push_back(hostvm::method(cb, i));
    image->lookalike = hostvm::new_byte_array({0x2A, kBreakpoint, 0xB6, kBreakpoint});
}

// The bytes the model expects, method by method, then the look-alike array.
struct Model {
    std::vector<std::vector<uint8_t>> code;
    std::vector<uint8_t> lookalike;
};

// Fresh bytecode for every method from the input, breakpoint opcodes included.
Model rewrite_code(Input &in) {
    Model m;
    for (MethodBlock *mb : image->methods) {
        std::vector<uint8_t> bytes(static_cast<size_t>(mb->codeLength));
        for (uint8_t &b : bytes)
            b = in.u8() % 3 == 0 ? kBreakpoint : in.u8();
        if (!bytes.empty())
            std::memcpy(mb->code.get(), bytes.data(), bytes.size());
        m.code.push_back(bytes);
    }
    uint8_t *look = hostvm::array_bytes(image->lookalike);
    m.lookalike.assign(look, look + 4);
    return m;
}

// The model's byte for a pc inside some method's code, or null.
uint8_t *model_byte(Model &m, uint32_t pc) {
    for (size_t i = 0; i < image->methods.size(); i++) {
        const MethodBlock *mb = image->methods[i];
        const uint32_t code = mb->code.addr;
        if (mb->codeLength > 0 && code <= pc && pc < code + static_cast<uint32_t>(mb->codeLength))
            return &m.code[i][pc - code];
    }
    return nullptr;
}

void check_bytes(const Model &m, const std::string &after) {
    for (size_t i = 0; i < image->methods.size(); i++) {
        const MethodBlock *mb = image->methods[i];
        FUZZ_CHECK(m.code[i].empty() ||
                       std::memcmp(mb->code.get(), m.code[i].data(), m.code[i].size()) == 0,
                   "bytecode of " + std::string(mb->fb.name.get()) + " after " + after);
    }
    FUZZ_CHECK(std::memcmp(hostvm::array_bytes(image->lookalike), m.lookalike.data(), 4) == 0,
               "the look-alike array changed after " + after);
}

uint32_t choose_pc(Input &in) {
    const uint8_t c = in.u8();
    if (c % 8 == 7)
        return in.u32();
    if (c % 8 == 6)
        return vm_addr(hostvm::array_bytes(image->lookalike)) + in.below(4);
    const MethodBlock *mb = image->methods[c % image->methods.size()];
    return mb->code.addr + static_cast<uint32_t>(in.around(mb->codeLength));
}

void plant(Model &m, Input &in) {
    const Library &lib = image->agent[in.u8() & 1];
    const uint32_t pc = choose_pc(in);
    const Outcome o =
        call(lib, "Vorn_zel_tools_debug_BreakpointHandler_setBreakpoint_stub", {0, pc}, false);
    uint8_t *byte = model_byte(m, pc);
    const std::string what = lib.file() + " setBreakpoint: " + describe(o);
    FUZZ_CHECK(o.width == 1, what);
    if (byte != nullptr && *byte != kBreakpoint) {
        FUZZ_CHECK(o.slots[0] == *byte && o.posted.empty(), what);
        *byte = kBreakpoint;
    } else {
        FUZZ_CHECK(static_cast<int32_t>(o.slots[0]) == -1 &&
                       o.posted == std::vector<std::string>{INVALID_PC_EXCEPTION},
                   what);
    }
    check_bytes(m, what);
}

void remove(Model &m, Input &in) {
    const Library &lib = image->agent[in.u8() & 1];
    const uint32_t pc = choose_pc(in);
    const int32_t opcode = in.flag() ? in.i32() : in.u8();
    const Outcome o = call(lib, "Vorn_zel_tools_debug_BreakpointHandler_clrBreakpoint_stub",
                           {0, pc, word(opcode)}, false);
    uint8_t *byte = model_byte(m, pc);
    const std::string what = lib.file() + " clrBreakpoint: " + describe(o);
    FUZZ_CHECK(o.width == 0 && o.slots[1] == pc, what);
    if (byte != nullptr && *byte == kBreakpoint) {
        FUZZ_CHECK(o.posted.empty(), what);
        *byte = static_cast<uint8_t>(opcode);
    } else {
        FUZZ_CHECK(o.posted == std::vector<std::string>{INVALID_PC_EXCEPTION}, what);
    }
    check_bytes(m, what);
}

// One input: the methods' code rewritten, then up to 64 plants and removals.
void one_input(Input &in) {
    Model model = rewrite_code(in);
    for (int op = 0; op < 64 && !in.empty(); op++) {
        if (in.flag())
            plant(model, in);
        else
            remove(model, in);
    }
}

} // namespace

FUZZVM_TARGET(build_image, one_input)
