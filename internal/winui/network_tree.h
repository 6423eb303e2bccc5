// The tree of the user's networks and their computers. It is rebuilt whole from a state, and
// keeps across rebuilds what the user did to it: the selected row and the networks collapsed.
//
// Window thread only.
#pragma once

#include <QTreeWidget>
#include <unordered_map>

#include "desktop/state.h"
#include "winui/view_text.h"

namespace velmor::winui {

inline constexpr int kTreeRowHeight = 22;

class NetworkTree : public QTreeWidget {
 public:
  explicit NetworkTree(QWidget* parent);

  // Deletes every row and inserts the state's networks and computers in its order. A network
  // seen before keeps its expanded or collapsed state, a new one is expanded; the row standing
  // for the selected network or computer stays selected.
  void renderTree(const desktop::State& state, const Translate& tr);

  bool empty() const { return nodes_.empty(); }
  // The node of the selected row; an empty node when none is selected.
  Node selectedNode() const;
  // The node a row stands for, or nullptr.
  const Node* nodeOf(const QTreeWidgetItem* item) const;

 private:
  QTreeWidgetItem* addNetwork(const protocol::NetworkInfo& network);
  QTreeWidgetItem* addComputer(QTreeWidgetItem* parent, const protocol::NetworkInfo& network,
                               const protocol::DeviceInfo& device, const std::string& selfID,
                               const Translate& tr);

  std::unordered_map<const QTreeWidgetItem*, Node> nodes_;
};

}  // namespace velmor::winui
