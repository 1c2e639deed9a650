// The context object that the command group shares with its commands for one run.
#pragma once

#include <memory>

namespace korvane {
class VersionAnnouncementClient;
}

namespace korvane::cli {

struct CliContext {
  // The client of the version-announcement service, made by the group callback before any
  // command runs; nullptr until then.
  std::shared_ptr<VersionAnnouncementClient> version_client;
};

}  // namespace korvane::cli
