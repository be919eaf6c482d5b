// What the set-up program does for each switch of its command line.
#pragma once

namespace velmora {
namespace setup {

// Runs the steps of the command line's switch; their results decide nothing beyond the branches
// of the steps themselves.
void RunBootstrapper(const wchar_t* commandLine);

// Without a switch: upgrade an installed older version when an installer package lies beside
// this program.
void Upgrade();
void RunVelmoraSetup();
void RunKestraneSetup();
void OfferMediaEncoder();
// Re-register the installed service program and start the service.
void ReRegisterService();
void RemoveRunOnceEntry();

}  // namespace setup
}  // namespace velmora
