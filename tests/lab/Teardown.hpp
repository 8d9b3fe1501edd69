// The steps that undo a lab, shared by the lab's own clean-up and the guardian's: ending what runs in a
// namespace, deleting the namespace, removing a path. Each is safe to repeat and to run on something that is
// already gone; none throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tovik::lab {

// The temporary folders of labs: mkdtemp("/tmp/tovik-lab-XXXXXX").
inline constexpr const char* labFolderPattern = "/tmp/tovik-lab-XXXXXX";
// Lab namespaces are named "tovik-<pid>-<serial>-<role>".
inline constexpr const char* labNamespacePrefix = "tovik-";

// A name a lab may give a namespace: the prefix, then letters, digits and '-'.
bool isLabNamespaceName(const std::string& name);
// A path the lab may remove: a lab folder (or something in one) or a lab namespace's /etc/netns folder.
bool isLabPath(const std::filesystem::path& path);

// The processes whose network namespace is the named one.
std::vector<pid_t> processesInNamespace(const std::string& name);
// SIGKILL to every process in the namespace until none is left (or `timeout` passes); true when none is.
bool killProcessesInNamespace(const std::string& name, std::chrono::milliseconds timeout);
// `ip netns delete`, and by hand when that fails; true when /run/netns/<name> is gone.
bool deleteNamespace(const std::string& name);
// Removes a lab path with everything in it; true when it is gone.
bool removeLabPath(const std::filesystem::path& path);

}  // namespace tovik::lab
