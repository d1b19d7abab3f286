#pragma once

// What a custom implementation file is made of: a shared object that registers its classes in one entry
// point.
//
//     #include <zendra_vantel/plugin.hpp>
//     #include <zendra_vantel/authentication/kestrova.hpp>
//
//     class MyOAuthClient : public zendra_vantel::authentication::kestrova::Kestrova {
//     public:
//         using Kestrova::Kestrova;  // built from the platform's configuration
//         // override what the site needs ...
//     };
//
//     ZENDRA_VANTEL_PLUGIN(module) {
//         module.add_class<MyOAuthClient,
//         zendra_vantel::authentication::kestrova::Kestrova>("CustomKestrova");
//     }
//
// Build it as a shared library, install it under the name the client looks for (for example custom_kestrova,
// without extension) in the script folder, and the factory picks it up. A class is chosen by name first
// ("Custom" + the base's name, the factory's default name "CustomImplementation", "CustomImpl",
// "Implementation"), then by scanning all names in byte order for a class declared with the base.
//
// The entry point runs every time the factory loads the file; a thrown exception or a non-zero status makes
// the load fail, and the factory falls back to the built-in class. The plug-in must be compiled with the same
// compiler family and standard library as the system, against the same headers: classes cross the boundary.

#include <string>

#include "zendra_vantel/factory/wystrel.hpp"

#define ZENDRA_VANTEL_PLUGIN_STR_(x) #x
#define ZENDRA_VANTEL_PLUGIN_STR(x) ZENDRA_VANTEL_PLUGIN_STR_(x)

// Identifies the plug-in interface and the C++ ABI it was built with; the factory refuses a plug-in whose
// text differs from its own.
#define ZENDRA_VANTEL_PLUGIN_INTERFACE                         \
    "zendra-vantel-plugin/1 cxxabi/" ZENDRA_VANTEL_PLUGIN_STR( \
        __GXX_ABI_VERSION) " cxx11abi/" ZENDRA_VANTEL_PLUGIN_STR(_GLIBCXX_USE_CXX11_ABI)

#define ZENDRA_VANTEL_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {
// The interface text (ZENDRA_VANTEL_PLUGIN_INTERFACE) the plug-in was built with.
ZENDRA_VANTEL_PLUGIN_EXPORT const char* zendra_vantel_plugin_interface();
// Registers the plug-in's members in `module`; answers 0 on success.
ZENDRA_VANTEL_PLUGIN_EXPORT int zendra_vantel_plugin_init(zendra_vantel::factory::wystrel::Module* module);
}

namespace zendra_vantel::plugin {
inline constexpr const char* kInterfaceSymbol = "zendra_vantel_plugin_interface";
inline constexpr const char* kInitSymbol = "zendra_vantel_plugin_init";
using zendra_vantel::factory::wystrel::Class;
using zendra_vantel::factory::wystrel::class_of;
using zendra_vantel::factory::wystrel::Module;
}  // namespace zendra_vantel::plugin

// Defines both entry points; the block that follows registers the members of `module_param`.
#define ZENDRA_VANTEL_PLUGIN(module_param)                                                              \
    static void zendra_vantel_plugin_register(::zendra_vantel::factory::wystrel::Module& module_param); \
    extern "C" ZENDRA_VANTEL_PLUGIN_EXPORT const char* zendra_vantel_plugin_interface() {               \
        return ZENDRA_VANTEL_PLUGIN_INTERFACE;                                                          \
    }                                                                                                   \
    extern "C" ZENDRA_VANTEL_PLUGIN_EXPORT int zendra_vantel_plugin_init(                               \
        ::zendra_vantel::factory::wystrel::Module* zendra_vantel_plugin_module) {                       \
        zendra_vantel_plugin_register(*zendra_vantel_plugin_module);                                    \
        return 0;                                                                                       \
    }                                                                                                   \
    static void zendra_vantel_plugin_register(::zendra_vantel::factory::wystrel::Module& module_param)
