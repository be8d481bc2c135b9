// The leaf pattern. A leaf is an options record with
//
//   void AddFlags(cli::FlagSet&)                           its own flags (optional)
//   Result<> Complete(cli::Command&, const std::vector<std::string>& args)   (optional)
//   Result<> Validate()                                    (optional)
//   Result<> Run()
//
// called in that order; the first error is returned unchanged and later steps
// are skipped. Records that derive from CommonOptions get the connection flags
// and the streams. A new leaf is a folder under src/cmd/<group>/ with its
// record and a New...Cmd function, plus one line attaching it to its parent:
//
//   group.Add(NewInitCmd(streams));
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/command.h"
#include "cmd/common/connection_flags.h"
#include "cmd/common/options.h"
#include "util/error.h"

namespace lumadm::cmd {

struct LeafSpec {
  std::string use;
  std::string short_desc;
  std::string example;
  std::string long_desc;
  bool silence_errors = false;
  bool silence_usage = false;
};

template <typename Options>
std::unique_ptr<cli::Command> NewLeaf(LeafSpec spec, std::shared_ptr<Options> options, const Streams& streams) {
  auto cmd = std::make_unique<cli::Command>(spec.use, spec.short_desc);
  cmd->example = spec.example;
  cmd->long_desc = spec.long_desc;
  cmd->silence_errors = spec.silence_errors;
  cmd->silence_usage = spec.silence_usage;

  if constexpr (requires(Options& o, cli::FlagSet& f) { o.AddFlags(f); }) options->AddFlags(cmd->Flags());
  if constexpr (std::derived_from<Options, CommonOptions>) {
    options->streams = streams;
    AddConnectionFlags(cmd->Flags(), &options->conn);
  }

  Options* o = options.get();
  cmd->run = [o](cli::Command& self, const std::vector<std::string>& args) -> Result<> {
    if constexpr (requires { o->Complete(self, args); }) {
      if (Result<> r = o->Complete(self, args); !r) return r;
    }
    if constexpr (requires { o->Validate(); }) {
      if (Result<> r = o->Validate(); !r) return r;
    }
    return o->Run();
  };
  cmd->Keep(std::move(options));
  return cmd;
}

// A group: a use line, its own copy of the connection flags, no run step (it
// prints its help).
std::unique_ptr<cli::Command> NewGroup(std::string use);

}  // namespace lumadm::cmd
