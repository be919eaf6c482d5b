// The service's data file across an upgrade: the build of the installed service decides whether
// the old file can still be read.
#pragma once
#include <string>

namespace velmora {
namespace setup {

constexpr int kUnknownServiceBuild = 9999;

// The build in a product-version text: the third field of "3, 0, 7044, 0" (fields split at commas
// and blanks) or of "3.0.7044.0"; kUnknownServiceBuild when there is no third field or it does
// not start with a digit.
int ParseServiceBuild(const std::wstring& productVersion);

// Builds after 100 and before 7045 wrote a data file that the new service cannot read.
bool IsIncompatibleServiceBuild(int build);

// The build of the install folder's "QXACommSrv.EXE"; true when it was read, else the build is
// kUnknownServiceBuild.
bool GetInstalledServiceBuild(const std::wstring& installFolder, int* build);

// For an incompatible build: tell the user and set "QXAINFO.DAT" aside as "QXAINFO.OLD".
void RetireDataFile(int build, const std::wstring& installFolder);

}  // namespace setup
}  // namespace velmora
