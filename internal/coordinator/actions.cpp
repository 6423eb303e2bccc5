/*
 * Applies one network-membership command from a device to the store in a single transaction and
 * says who must hear of it. ApplyAction finds the operation in a table of Run member functions and
 * calls it under Store::Atomically. Each Run method checks the actor's role, the names, the
 * passwords and the limits. It then either writes a refusal text into the outcome or changes the
 * store and calls touch to collect the affected devices and networks. A refusal becomes an error
 * inside the transaction, so nothing the command began is kept, and the outcome then carries only
 * the refusal text with empty affected sets.
 */
#include "coordinator/actions.h"

#include <functional>
#include <map>

#include "coordinator/password_hash.h"
#include "core/crypto.h"
#include "protocol/refusal.h"

namespace velmor::coordinator {

using core::Error;
using protocol::Refusal;

namespace {

constexpr std::string_view kDone = "Готово";

// Lengths count bytes, not characters, so a name of 30 two-byte characters counts as 60 and passes
// the 64 limit.
bool valid_name(std::string_view s) { return !s.empty() && s.size() <= 64; }
bool valid_password(std::string_view s) { return s.size() >= 8 && s.size() <= 128; }
bool is_admin(std::string_view role) { return role == kRoleOwner || role == kRoleAdmin; }

// One command in flight: the transaction, the outcome being built and the refusal helper.
struct Run {
  // Run holds only references, so it must not outlive the transaction callback that builds it.
  Store::Tx& tx;
  const Limits& limits;
  const std::string& actor;
  const protocol::Action& action;
  ActionOutcome& out;

  // The limit shows in the text of a refusal that names one.
  Error refuse(Refusal code, std::int64_t limit = 0) {
    // refuse returns an empty error because a refusal is not a store failure; ApplyAction detects
    // it by the non-empty Error text.
    out.result.Error = protocol::RefusalText(code, limit);
    return {};
  }

  // Every member of the network sees the change, and so does the actor.
  Error touch(const std::string& network_id) {
    // touch reads the current membership, so leave, delete and kick call it before removing
    // anyone; called afterwards, the removed devices would not be told.
    auto members = tx.Members(network_id);
    if (!members) return members.error();
    for (const auto& m : *members) out.affected.insert(m.device_id);
    out.affected.insert(actor);
    out.member_networks.insert(network_id);
    return {};
  }

  core::Result<std::optional<std::string>> my_role() { return tx.Role(action.NetworkID, actor); }

  Error create() {
    if (!valid_name(action.Name) || !valid_password(action.Password))
      return refuse(Refusal::badCreate);
    auto mine = tx.NetworksOf(actor);
    if (!mine) return mine.error();
    // The per-device cap counts networks already held: with networks_per_device 5 and five
    // memberships, a sixth create or join is refused, and its text shows 5.
    if (static_cast<std::int64_t>(mine->size()) >= limits.networks_per_device)
      return refuse(Refusal::tooManyNetworks, limits.networks_per_device);
    auto existing = tx.NetworkByName(action.Name);
    if (!existing) return existing.error();
    if (*existing) return refuse(Refusal::nameExists);
    auto total = tx.NetworkCount();
    if (!total) return total.error();
    if (*total >= limits.networks_total) return refuse(Refusal::serverNetworkLimit);
    // Hashing comes after every check, so a refused create does no hashing work.
    auto hash = HashPassword(action.Password);
    if (!hash) return hash.error();
    auto id = core::random_bytes(16);
    if (!id) return id.error();
    // The id is 16 random bytes in hex, 32 characters; the creator becomes owner in the same
    // transaction.
    NetworkRecord n{core::hex_encode(*id), action.Name, hash->salt, hash->hash};
    if (auto e = tx.CreateNetwork(n)) return e;
    if (auto e = tx.AddMember(n.id, actor, kRoleOwner)) return e;
    return touch(n.id);
  }

  Error join() {
    if (!valid_name(action.Name) || !valid_password(action.Password))
      return refuse(Refusal::badCreate);
    auto n = tx.NetworkByName(action.Name);
    if (!n) return n.error();
    if (!*n) return refuse(Refusal::networkNotFound);
    // The password is checked before membership, so a wrong password is reported even to a device
    // that is already a member.
    if (!CheckPassword(action.Password, PasswordHash{(*n)->salt, (*n)->hash}))
      return refuse(Refusal::wrongPassword);
    auto role = tx.Role((*n)->id, actor);
    if (!role) return role.error();
    if (*role) return refuse(Refusal::alreadyMember);
    auto count = tx.MemberCount((*n)->id);
    if (!count) return count.error();
    if (*count >= limits.members_per_network)
      return refuse(Refusal::networkFull, limits.members_per_network);
    auto mine = tx.NetworksOf(actor);
    if (!mine) return mine.error();
    if (static_cast<std::int64_t>(mine->size()) >= limits.networks_per_device)
      return refuse(Refusal::tooManyNetworks, limits.networks_per_device);
    if (auto e = tx.AddMember((*n)->id, actor, kRoleMember)) return e;
    return touch((*n)->id);
  }

  Error leave() {
    auto role = my_role();
    if (!role) return role.error();
    if (!*role) return refuse(Refusal::networkNotFound);
    // An owner is refused here; transfer turns the owner into an admin, who can then leave.
    if (**role == kRoleOwner) return refuse(Refusal::ownerLeaves);
    if (auto e = touch(action.NetworkID)) return e;
    return tx.RemoveMember(action.NetworkID, actor);
  }

  Error remove_network() {
    auto role = my_role();
    if (!role) return role.error();
    if (!*role) return refuse(Refusal::networkNotFound);
    if (**role != kRoleOwner) return refuse(Refusal::onlyOwnerDeletes);
    if (auto e = touch(action.NetworkID)) return e;
    return tx.DeleteNetwork(action.NetworkID);
  }

  // The checks shared by rename and password: the network exists and the actor administers it.
  core::Result<bool> admin_of_network() {
    auto role = my_role();
    if (!role) return role.error();
    // On a refusal this yields false with the refusal already recorded; a store failure comes back
    // as the error.
    if (!*role) {
      (void)refuse(Refusal::networkNotFound);
      return false;
    }
    if (!is_admin(**role)) {
      (void)refuse(Refusal::notAdmin);
      return false;
    }
    return true;
  }

  Error rename() {
    auto ok = admin_of_network();
    if (!ok || !*ok) return ok.error();
    if (!valid_name(action.Name)) return refuse(Refusal::badName);
    auto existing = tx.NetworkByName(action.Name);
    if (!existing) return existing.error();
    // Renaming a network to its own current name finds the network itself and is allowed.
    if (*existing && (*existing)->id != action.NetworkID) return refuse(Refusal::nameTaken);
    if (auto e = tx.RenameNetwork(action.NetworkID, action.Name)) return e;
    return touch(action.NetworkID);
  }

  Error password() {
    auto ok = admin_of_network();
    if (!ok || !*ok) return ok.error();
    if (!valid_password(action.Password)) return refuse(Refusal::badPassword);
    auto hash = HashPassword(action.Password);
    if (!hash) return hash.error();
    // A password change calls no touch, so no device is listed as affected.
    return tx.SetPassword(action.NetworkID, hash->salt, hash->hash);
  }

  // grant, revoke, kick: owner and admins act on anyone but themselves and the owner.
  Error manage() {
    auto ok = admin_of_network();
    if (!ok || !*ok) return ok.error();
    // This keeps an admin from granting, revoking or kicking themselves.
    if (action.TargetID == actor) return refuse(Refusal::pickAnother);
    auto target = target_role();
    if (!target || !*target) return target.error();
    const std::string& role = **target;
    if (role == kRoleOwner) return refuse(Refusal::ownerUntouchable);
    if (auto e = touch(action.NetworkID)) return e;
    // Any other op reaching here is grant or revoke; grant sets admin and revoke sets member,
    // whatever role the target held before.
    if (action.Op == "kick") return tx.RemoveMember(action.NetworkID, action.TargetID);
    return tx.SetRole(action.NetworkID, action.TargetID,
                      action.Op == "grant" ? kRoleAdmin : kRoleMember);
  }

  // The target's role; refuses (and yields nothing) when the target is unknown.
  core::Result<std::optional<std::string>> target_role() {
    auto device = tx.Device(action.TargetID);
    if (!device) return device.error();
    if (!*device) {
      (void)refuse(Refusal::deviceNotFound);
      return std::optional<std::string>();
    }
    auto role = tx.Role(action.NetworkID, action.TargetID);
    if (!role) return role.error();
    // An unknown member is refused, yet its empty role is still returned, so callers stop on the
    // empty optional.
    if (!*role) (void)refuse(Refusal::memberNotFound);
    return role;
  }

  Error transfer() {
    auto role = my_role();
    if (!role) return role.error();
    if (!*role) return refuse(Refusal::networkNotFound);
    if (**role != kRoleOwner) return refuse(Refusal::onlyOwnerTransfers);
    if (action.TargetID == actor) return refuse(Refusal::alreadyOwner);
    auto target = target_role();
    if (!target || !*target) return target.error();
    // The owner becomes admin before the target becomes owner, both within the one transaction.
    if (auto e = tx.SetRole(action.NetworkID, actor, kRoleAdmin)) return e;
    if (auto e = tx.SetRole(action.NetworkID, action.TargetID, kRoleOwner)) return e;
    return touch(action.NetworkID);
  }
};

}  // namespace

core::Result<ActionOutcome> ApplyAction(Store& store, const Limits& limits,
                                        const std::string& actor, const protocol::Action& action) {
  // grant, revoke and kick share manage, which tells them apart by action.Op.
  static const std::map<std::string_view, Error (Run::*)()> kOps = {
      {"create", &Run::create},         {"join", &Run::join},     {"leave", &Run::leave},
      {"delete", &Run::remove_network}, {"rename", &Run::rename}, {"password", &Run::password},
      {"grant", &Run::manage},          {"revoke", &Run::manage}, {"kick", &Run::manage},
      {"transfer", &Run::transfer}};
  ActionOutcome out;
  out.result.Seq = action.Seq;
  auto op = kOps.find(action.Op);
  if (op == kOps.end()) {
    // An unknown op is refused without opening a transaction.
    out.result.Error = protocol::RefusalText(Refusal::unknownOperation);
    return out;
  }
  Error e = store.Atomically([&](Store::Tx& tx) -> Error {
    // The callback may run more than once, so each run resets the outcome; otherwise affected
    // devices from an abandoned attempt would remain.
    out = ActionOutcome{};  // a run after a conflict starts from nothing
    out.result.Seq = action.Seq;
    Run run{tx, limits, actor, action, out};
    if (auto err = (run.*(op->second))()) return err;
    // A refusal changes nothing: roll back whatever the command had begun.
    if (!out.result.Error.empty()) return Error::New("refused");
    return {};
  });
  // This check comes before e because a refusal makes e the "refused" error; clearing the sets
  // means a refused command notifies nobody.
  if (!out.result.Error.empty()) {
    out.affected.clear();
    out.member_networks.clear();
    return out;
  }
  if (e) return e;
  // Only a committed command gets the done message.
  out.result.Message = std::string(kDone);
  return out;
}

}  // namespace velmor::coordinator
