// Loading a module file (shared object or DLL) the way the web server does:
// the system runs the module's attach hook on load and its detach hook on
// unload. The only file of the runner that knows which system it runs on.
#pragma once
#include <cstdint>
#include <string>

struct LoadedModule;

// Loads the module; null with `error` set when the system refuses it.
LoadedModule* load_module(const std::string& path, std::string* error);

// Address of an exported entry point, or null.
void* module_symbol(LoadedModule* module, const char* name);

// Unloads the module (running its detach hook) and frees the handle.
void unload_module(LoadedModule* module);

// The system's "set last error" for a module that is loaded as a file, or
// null when the module keeps its own code that the host cannot reach.
void (*host_set_last_error())(uint32_t code);
