// The clips still waiting for their names, kept outside the process: each recording is listed
// under the extension's settings key, subkey "Unnamed Clips" (value name: the archive file's full
// path; REG_SZ data: the full path of the name it asked for), from before its archive is written
// until it has its name. A stop that meets an indexer still holding a clip's file, or a crash,
// leaves the entry behind, and the next start names the clip. The registry is the system's, not
// the process's: what was written survives a crash of the service, and a flush at the stop that
// leaves entries survives a power cut too. It is also the extension's own key, which only SYSTEM
// and administrators write (a file beside the video folder would lie in the web folder).
#pragma once
#include <string>

namespace vistrel {

constexpr const char kUnnamedClipsKey[] = "SOFTWARE\\Corvella\\Vistrel\\Unnamed Clips";

void RememberClip(const std::string& archive, const std::string& target);
void ForgetClip(const std::string& archive);
// Writes the list through to the disk (a stop that leaves clips in it).
void KeepRememberedClips();

// At a start, before any recording: each remembered clip whose archive still lies there gets its
// name, or the first numbered one free beside it (a start never moves a clip over a file), and
// the log tells both names. One whose file is still in use stays listed for the next start; an
// entry whose archive is gone is dropped, and one that names anything but an archive of ours and
// a plain file name, both in the present video folder, is dropped and logged.
void NameRememberedClips(const char* feature);

}  // namespace vistrel
