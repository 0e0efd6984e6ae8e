// Test helper: code run as a user without root's power over files, so that a
// file or folder its owner has made unreadable or read-only really refuses it.
// Under root that user is 65534 ("nobody"); otherwise it is this user.
#pragma once

#include <filesystem>
#include <functional>

namespace relay::testing {

// Gives the tree at root (root included) to that user; a no-op when not root.
void giveToUnprivilegedUser(const std::filesystem::path& root);

// Runs body in a child process as that user and answers its exit status (body's
// answer), or -1 when the child could not become the user or did not exit.
int runUnprivileged(const std::function<int()>& body);

}  // namespace relay::testing
