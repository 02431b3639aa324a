#pragma once
// Console mirroring under `listen -x`: every console line of the master, once it knows the UI
// broker, and of every process it starts after that, also goes to the UI feed as a "print"
// message, before it is written to the console. The UI broker process, started while the
// master does not know its broker yet, never mirrors.
namespace tavik {

class UIBroker;

namespace mirror {

// Installs the mirror in this process; lines are put on the UI queue once a broker is known.
void install();
// The broker lines go to from now on (nullptr: none, lines stay on the console only).
void set_broker(UIBroker* broker);
bool active();

// Registers the hand-off of the mirror to children (call in every process, from main, before
// child invocations are dispatched). A child inherits it only when its parent mirrors to a
// broker at the moment the child is started.
void register_inheritable();

}  // namespace mirror
}  // namespace tavik
