// What the commands on the network tree do, apart from any toolkit: which items a row's context
// menu offers for the user's role, the question a command confirms, the Action record it sends,
// the address it copies and the ping window it opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/state.h"
#include "protocol/records.h"
#include "winui/commands.h"
#include "winui/view_text.h"

namespace velmor::winui {

// The context menu of a row for the state: empty while not connected or when no row is
// selected (the node has no network id).
std::vector<MenuItem> contextMenuItems(const desktop::State& state, const Node& selected);

// The question a command asks before it sends, or empty for a command that asks none.
std::string_view confirmQuestion(int id);

// The op a tree or network-menu command sends ("create" … "transfer"), or empty.
std::string_view operationOf(int id);

// The record a command sends: create and join take the two inputs; rename and password the
// input in both Name and Password; the others the node's network and computer ids.
protocol::Action networkAction(int id, const Node& selected,
                               const std::vector<std::string>& inputs);

// The address command 218 copies: the row's, else this computer's; empty when neither is known.
std::string addressToCopy(const Node& selected, const desktop::State& state);

// The DNS name command 226 copies: the row's computer as the responder names it (its short name,
// or the one its network qualifies where two computers share it); empty when it has none.
std::string nameToCopy(const Node& selected, const desktop::State& state);

// The program and arguments of the ping window, or nothing when the text is no IP address. The
// address is one argument of its own, never part of a command line a shell reads.
struct ProgramCall {
  std::string program;
  std::vector<std::string> arguments;
};
std::optional<ProgramCall> pingWindow(const std::string& ip);

// The prompt of a command that asks for input.
struct PromptRequest {
  std::string title;  // Russian keys, translated at display
  std::vector<std::string> labels;
  std::vector<bool> secret;
};
std::optional<PromptRequest> promptOf(int id);

}  // namespace velmor::winui
