#pragma once

// Finishing what an interrupted Encrypt or Decrypt left behind, from the
// records it left (see Records.h). No password is needed: a redo record
// holds the container's final bytes, and a side file is finished by names.

#include "FolderCommands.h"

#include <functional>
#include <set>
#include <string>

// Repairs every file below root that a command interrupted midway left
// half-done and removes the records, reporting each file it repaired, then
// the side files left under temporary names that no record needs.
// Records and files that a running command holds are its own business and
// stay; anything that is no genuine record matching its file is never
// touched. Running it again after a crash within it finishes the job.
void RecoverFolder(const std::string& root,
                   const std::function<void(FileOutcome, const std::string&)>& report);

// The paths, as the walk shows them, of the files below root that an
// interrupted command left half-done, for Test to report without changing
// anything.
std::set<std::string> FindHalfDone(const std::string& root);
