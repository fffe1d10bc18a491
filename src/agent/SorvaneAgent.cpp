/*
 * The agent's program name and the folders it works from, each handed on from the platform layer
 * or the profile store.
 */
#include "agent/SorvaneAgent.h"

#include "agent/ProfileStore.h"
#include "platform/Folders.h"

std::string SorvaneAgent::AppName() {
    return "SorvaneAgent";
}

std::string SorvaneAgent::homeFolder() {
    return platform::homeFolder();
}

std::string SorvaneAgent::exeFolder() {
    return platform::exeFolder();
}

// The config file's path is whatever path the profile store gives for the home profile.
std::string SorvaneAgent::configFile() {
    return ProfileStore::homeProfilePath();
}
