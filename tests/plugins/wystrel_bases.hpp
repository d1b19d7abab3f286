#pragma once

// Built-in classes for the factory tests. They live in a header, so every plug-in carries its own copy of
// their type information, the hardest case for recognising a base across shared objects.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "zendra/common/errors.hpp"
#include "zendra/common/json.hpp"

namespace wystrel_test {

// Built from its configuration alone; refuses a configuration that asks it to.
class Harrier {
  public:
    static constexpr std::string_view class_name = "Harrier";
    explicit Harrier(const zendra::Json& cfg) : config(cfg) {
        if (cfg.is_object() && cfg.value("refuse", false))
            throw zendra::ValueError("Harrier refused its configuration");
    }
    virtual ~Harrier() = default;
    virtual std::string kind() const { return "Harrier"; }

    zendra::Json config;
};

// Takes extra named arguments besides its configuration.
class Osprey {
  public:
    static constexpr std::string_view class_name = "Osprey";
    Osprey(const zendra::Json& cfg, const zendra::Json& opts) : config(cfg), options(opts) {}
    virtual ~Osprey() = default;
    virtual std::string kind() const { return "Osprey"; }

    zendra::Json config;
    zendra::Json options;
};

template <std::size_t N>
struct Label {
    char text[N];
    constexpr Label(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
};

// A class derived from Harrier that reports the label it was declared with.
template <Label L>
class Named : public Harrier {
  public:
    using Harrier::Harrier;
    std::string kind() const override { return L.text; }
};

template <Label L>
class NamedOsprey : public Osprey {
  public:
    using Osprey::Osprey;
    std::string kind() const override { return L.text; }
};

}  // namespace wystrel_test
