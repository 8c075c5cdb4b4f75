#pragma once
// Room for the images before any is pulled: the free space of the engine's data root against
// what the missing images weigh in the registry (compressed), with a margin for unpacking.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vek/actions/installer.hpp"
#include "vek/base/error.hpp"

namespace vek::actions {

// The one rule of the images a checkpoint needs: those of `values`, and the browsers' when the
// values run webdriver agents (their replicas not set to 0) and the station has some or, before
// the enrolment names its agents (`agents` null), may have some.
std::vector<std::string> ImagesNeeded(const Installer& installer, const deploy::Values& values,
                                      const service::Agents* agents);
// The images the checkpoint runs with `values` and the station's recorded agents.
std::vector<std::string> CheckpointImages(Installer& installer, const deploy::Values& values);
// The images a new installation with `values` may need, weighed and looked for before the
// enrolment (the station's agents are not known yet). Install's checks and check's disk line
// both take these.
std::vector<std::string> ImagesBeforeEnrolment(const Installer& installer, const deploy::Values& values);
// The images `uninstall --prune` removes, and its plan lists: those of the values in force, of
// the earlier ones kept for rollback and of the built-in defaults, each once, in that order.
std::vector<std::string> ImagesToPrune(Installer& installer);

// Unpacked layers take about two and a half times their compressed size, and the engine needs
// some room of its own (its metadata, the containers' first writes, the logs) besides.
inline constexpr std::uint64_t kRoomHeadroom = std::uint64_t{512} * 1024 * 1024;
std::uint64_t RoomNeeded(std::uint64_t compressed);

// What the engine's data root has and what the missing images need.
struct Room {
  std::string DataRoot;
  std::uint64_t Free = 0;
  // Why the data root's free space is not known (a remote engine's, say); empty when it is. The
  // images are weighed and asked of the registry all the same.
  std::string FreeUnknown;
  std::uint64_t Compressed = 0;  // of the images that could be weighed
  std::uint64_t Needed = 0;      // RoomNeeded(Compressed)
  int Missing = 0;               // images the engine does not have
  // Each weighed image's own compressed size, by reference (a layer it shares with another
  // counts in both; Compressed counts it once).
  std::map<std::string, std::uint64_t> ImageBytes;
  // The images the registry says it does not have for this platform (404, or no entry for the
  // platform), with its answer: no pull can bring them.
  std::map<std::string, std::string> Absent;
};
// Measures the room for `missing`, the images the engine lacks (runtime::MissingImages); an
// error when the data root or its free space cannot be learned.
std::expected<Room, base::Error> MeasureRoom(Installer& installer, const std::vector<std::string>& missing);

// Refuses a registry that refuses the login the pulls will use (VEK_REGISTRY_USERNAME and
// _PASSWORD), so that a wrong password is told before anything is spent; a registry that
// cannot be asked, or whose answer does not tell, lets the pulls find out.
std::expected<void, base::Error> CheckRegistryLogin(Installer& installer);

// Refuses, before any pull, images of `images` the engine does not have and the station's
// registry says it does not have for this platform (naming each; a registry that cannot tell
// lets the pulls find out), and a data root with less room than those images need. Images of another registry than the
// station's, and images whose manifest cannot be read, are left out of the sum (and logged); a data root whose free
// space cannot be learned (a remote engine's) is logged and let pass, the pulls themselves telling a full disk apart,
// while the registry is still asked for the images. `beforeEnrolment` adds to the message that the one-time token was
// not used.
std::expected<void, base::Error> CheckRoomForImages(Installer& installer, const std::vector<std::string>& images,
                                                    bool beforeEnrolment);

}  // namespace vek::actions
