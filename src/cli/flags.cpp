/*
 * Binds command-line words to typed fields. Each declaring method writes the default into its
 * target at once and stores a Flag whose setter keeps the target pointer, so targets must outlive
 * the parsing. Parse looks flags up by name or shorthand, calls their setters and marks them
 * changed; Changed and MissingRequired read those marks and mean something only after it. The help
 * lines are built from the same records.
 */
#include "cli/flags.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace lumadm::cli {
namespace {

// Only these spellings count; "yes", "tRUE" and an empty value fail.
Result<bool> parseBool(std::string_view v) {
  if (v == "true" || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "True") return true;
  if (v == "false" || v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "False") return false;
  return Failf("invalid syntax");
}

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Each Flag has its own allocation, so pointers handed out by Lookup or Sorted stay valid when
// flags_ grows.
Flag& FlagSet::add(Flag f) {
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

void FlagSet::String(std::string name, char shorthand, std::string* target, std::string def, std::string help) {
  *target = def;
  Flag f{.name = std::move(name), .shorthand = shorthand, .type = "string", .help = std::move(help)};
  if (!def.empty()) f.default_text = quoted(def);
  f.set = [target](std::string_view v) -> Result<> {
    *target = std::string(v);
    return {};
  };
  add(std::move(f));
}

void FlagSet::Bool(std::string name, char shorthand, bool* target, bool def, std::string help) {
  *target = def;
  Flag f{.name = std::move(name), .shorthand = shorthand, .type = "bool", .help = std::move(help)};
  if (def) f.default_text = "true";
  // Makes Parse supply "true" and leave the next word alone: "--debug false" turns the switch on
  // and keeps "false" as a positional, while "--debug=false" turns it off.
  f.takes_value = false;
  f.set = [target](std::string_view v) -> Result<> {
    *target = TRY(parseBool(v));
    return {};
  };
  add(std::move(f));
}

void FlagSet::StringArray(std::string name, char shorthand, std::vector<std::string>* target,
                          std::vector<std::string> def, std::string help) {
  *target = def;
  Flag f{.name = std::move(name), .shorthand = shorthand, .type = "stringArray", .help = std::move(help)};
  if (!def.empty()) {
    std::vector<std::string> q;
    for (const auto& d : def) q.push_back(d);
    f.default_text = fmt::format("[{}]", fmt::join(q, ","));
  }
  // The first occurrence replaces the default, later ones append.
  auto fresh = std::make_shared<bool>(true);
  // The mark is shared between copies of the setter and can be changed from a lambda that is not
  // mutable. With default {x}, "a" clears the list and gives {a}, then "b" gives {a, b}. It is
  // never reset, so a second Parse on the same set goes on appending.
  f.set = [target, fresh](std::string_view v) -> Result<> {
    if (*fresh) target->clear();
    *fresh = false;
    target->emplace_back(v);
    return {};
  };
  add(std::move(f));
}

void FlagSet::Int(std::string name, char shorthand, int* target, int def, std::string help) {
  *target = def;
  Flag f{.name = std::move(name), .shorthand = shorthand, .type = "int", .help = std::move(help)};
  if (def != 0) f.default_text = std::to_string(def);
  f.set = [target](std::string_view v) -> Result<> {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character that does not fit, so "70x" reads 70 but ends before
    // the x and is refused. Empty and out-of-range values set ec. The target is written only after
    // this check.
    if (ec != std::errc() || p != v.data() + v.size()) return Fail("invalid syntax");
    *target = n;
    return {};
  };
  add(std::move(f));
}

// The flag must be declared first; an unknown name is ignored without a report.
void FlagSet::MarkRequired(std::string_view name) {
  if (Flag* f = Lookup(name)) f->required = true;
}

void FlagSet::MarkHidden(std::string_view name) {
  if (Flag* f = Lookup(name)) f->hidden = true;
}

// Searches in order of declaration, so the first of two flags with the same name is the one found.
Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}
const Flag* FlagSet::Lookup(std::string_view name) const { return const_cast<FlagSet*>(this)->Lookup(name); }

Flag* FlagSet::LookupShort(char shorthand) {
  // Zero means "no shorthand"; without this check it would match the first flag that has only a
  // long name.
  if (shorthand == 0) return nullptr;
  for (auto& f : flags_)
    if (f->shorthand == shorthand) return f.get();
  return nullptr;
}
const Flag* FlagSet::LookupShort(char shorthand) const { return const_cast<FlagSet*>(this)->LookupShort(shorthand); }

// Tells a given flag from a default one even when both values are equal. An unknown name counts as
// not changed.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_)
    if (!f->hidden) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Collects all left columns first, since padding needs the widest. With "  -n, --namespace string"
// (24 characters) as the widest, "      --debug" (13) gets 11 spaces plus the fixed gap of 3.
std::string FlagSet::Usages() const {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : Sorted()) {
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : fmt::format("      --{}", f->name);
    if (f->takes_value) left += " " + f->type;
    std::string right = f->help;
    if (!f->default_text.empty()) right += " (default " + f->default_text + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left + std::string(width - left.size(), ' ') + "   " + right + "\n";
  }
  return out;
}

// Makes one pass from left to right and stops at the first error; flags before it have already
// written their targets. Required flags are not checked here, so the caller asks MissingRequired
// afterwards.
Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  auto apply = [](Flag& f, std::string_view value, std::string_view shown) -> Result<> {
    if (auto r = f.set(value); !r) {
      return Failf("invalid argument {} for \"{}\" flag: {}", quoted(value), shown, r.error().message);
    }
    // Reached only when the setter accepted the value, so a refused one does not count as given.
    f.changed = true;
    return {};
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() > 2 && a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      // Only the first '=' splits: "--namespace=a=b" gives the value "a=b". Without one, eq is
      // npos and the whole body is the name.
      std::string_view name = body.substr(0, eq);
      Flag* f = Lookup(name);
      if (f == nullptr) return Failf("unknown flag: --{}", name);
      std::string shown = "--" + f->name;
      if (eq != std::string_view::npos) {
        TRY(apply(*f, body.substr(eq + 1), shown));
      } else if (!f->takes_value) {
        TRY(apply(*f, "true", shown));
      } else if (i + 1 < args.size()) {
        // The next word is the value whatever it looks like, so "--namespace --debug" stores
        // "--debug", and even "--" is consumed here.
        TRY(apply(*f, args[++i], shown));
      } else {
        return Failf("flag needs an argument: {}", shown);
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a != "--") {
      // One or more shorthands: "-n ns", "-nns", "-n=ns", and bool groups "-ab".
      std::string_view rest = std::string_view(a).substr(1);
      // For "-dvn x", d and v are switches and get "true"; n has nothing left in the word and
      // takes "x". For "-nprod", n takes the rest, "prod", and the loop ends.
      while (!rest.empty()) {
        char c = rest[0];
        Flag* f = LookupShort(c);
        if (f == nullptr) return Failf("unknown shorthand flag: '{}' in {}", c, a);
        std::string shown = fmt::format("-{}, --{}", c, f->name);
        rest.remove_prefix(1);
        // Checked before takes_value, so that a switch accepts a value too, as in "-d=false".
        if (!rest.empty() && rest[0] == '=') {
          TRY(apply(*f, rest.substr(1), shown));
          rest = {};
        } else if (!f->takes_value) {
          TRY(apply(*f, "true", shown));
        } else if (!rest.empty()) {
          TRY(apply(*f, rest, shown));
          rest = {};
        } else if (i + 1 < args.size()) {
          TRY(apply(*f, args[++i], shown));
        } else {
          return Failf("flag needs an argument: '{}' in -{}", c, c);
        }
      }
      continue;
    }
    positional.push_back(a);
  }
  return positional;
}

std::string FlagSet::MissingRequired() const {
  std::vector<std::string> missing;
  for (const Flag* f : Sorted())
    if (f->required && !f->changed) missing.push_back(quoted(f->name));
  // Sorted leaves hidden flags out, so they are added here, after the visible ones and in order of
  // declaration.
  for (const auto& f : flags_)
    if (f->hidden && f->required && !f->changed) missing.push_back(quoted(f->name));
  return fmt::format("{}", fmt::join(missing, ", "));
}

}  // namespace lumadm::cli
