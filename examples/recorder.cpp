// corvel-recorder: the recorder of a kit. It is the root of the tree (level
// 1): its access point carries the network, and it hands out the tree's
// addresses. See README.md for its settings and commands.
#include "node/node.h"

int main(int argc, char** argv) {
  return corvel_app::runNode(corvel_app::Role::Recorder, argc, argv);
}
