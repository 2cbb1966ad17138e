// The natives list the stub generator writes beside each library's stubs (tools/genstubs.py
// describes it): read here once for the tests and the fuzzers.
#ifndef NATIVESLIST_H
#define NATIVESLIST_H

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace natives {

// A "native KIND CLASS METHOD ARGS RESULT STUB IMPLEMENTATION" record.
struct Native {
    std::string kind; // instance or static
    std::string cls;  // dotted
    std::string method;
    std::vector<std::string> args; // as the table names them; none for "-"
    std::string result;
    std::string stub;
    std::string implementation; // "vm": a forwarding stub to the VM's own
};

struct List {
    bool read = false; // false: the file could not be read
    std::vector<Native> natives;
    std::vector<std::string> exports;       // both builds
    std::vector<std::string> debug_exports; // the debug build's alone
};

inline List read(const std::string &path) {
    List out;
    std::ifstream in(path);
    out.read = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string record;
        words >> record;
        if (record == "export" || record == "debug-export") {
            std::string name;
            words >> name;
            (record == "export" ? out.exports : out.debug_exports).push_back(name);
            continue;
        }
        if (record != "native")
            continue; // a comment
        Native n;
        std::string args;
        words >> n.kind >> n.cls >> n.method >> args >> n.result >> n.stub >> n.implementation;
        std::istringstream list(args);
        for (std::string a; std::getline(list, a, ',');)
            if (a != "-")
                n.args.push_back(a);
        out.natives.push_back(n);
    }
    return out;
}

// The methods the library implements itself (not forwarded to the VM), each once.
inline std::set<std::string> own_methods(const List &list) {
    std::set<std::string> out;
    for (const Native &n : list.natives)
        if (n.implementation != "vm")
            out.insert(n.method);
    return out;
}

} // namespace natives

#endif
