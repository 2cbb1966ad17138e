// The agent's entry frame: object identity and running a class's main method.
#include "agent.h"
#include "classrecords.h"

int32_t zel_tools_debug_Agent_objectId(Handle *, Handle *object) {
    return static_cast<int32_t>(vm_addr(object));
}

// Runs main on the calling thread; whatever it leaves pending stays pending for the caller.
void zel_tools_debug_Agent_runMain(Handle *, Handle *classObject, Handle *args) {
    setDebugState();
    ClassBlock *cb = classObjectBlock(classObject);
    if (cb == nullptr)
        return;
    execute_vorn_static_method(nullptr, cb, "main", "([Lvorn/lang/String;)V", args);
}
