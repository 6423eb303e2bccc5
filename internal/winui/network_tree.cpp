/*
 * A single-column tree widget that shows networks as top-level rows and their computers as child
 * rows. Beside the rows it keeps a map from each item to the Node it stands for. renderTree
 * rebuilds every row from a state, while selectedNode and nodeOf read the map back, so callers
 * never parse row texts. The map's keys are item pointers, so the map and the widget's items are
 * cleared and filled together.
 */
#include "winui/network_tree.h"

#include <QHeaderView>
#include <map>

#include "winui/palette.h"
#include "winui/qt_text.h"
#include "winui/signal_icons.h"

namespace velmor::winui {
namespace {

// The first arg call fills markers 1 to 4 with the palette colours. The second takes the lowest
// marker left, 5, and puts the row height there.
QString treeStyle() {
  auto hex = [](const QColor& c) { return c.name(); };
  return QString(
             "QTreeWidget { background: %1; color: %2; border: none; outline: 0; }"
             "QTreeWidget::item { height: %5px; color: %2; border: none; }"
             "QTreeWidget::item:hover { background: %3; }"
             "QTreeWidget::item:selected { background: %4; color: %2; }"
             "QTreeWidget::branch:selected { background: %4; }"
             "QTreeWidget::branch:hover { background: %3; }")
      .arg(hex(palette::panel()), hex(palette::white()), hex(palette::treeHover()),
           hex(palette::treeSelection()))
      .arg(kTreeRowHeight);
}

}  // namespace

NetworkTree::NetworkTree(QWidget* parent) : QTreeWidget(parent) {
  setObjectName("tree");
  setColumnCount(1);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setAllColumnsShowFocus(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setIconSize(QSize(kSignalIconWidth, kSignalIconHeight));
  setFocusPolicy(Qt::StrongFocus);
  setFont(palette::normalFont());
  setMouseTracking(true);
  setStyleSheet(treeStyle());
  setUniformRowHeights(true);
}

// A current item that is not selected counts as none. With no current item, nodeOf finds nothing
// and the check stops there.
Node NetworkTree::selectedNode() const {
  const Node* n = nodeOf(currentItem());
  return n != nullptr && currentItem()->isSelected() ? *n : Node{};
}

const Node* NetworkTree::nodeOf(const QTreeWidgetItem* item) const {
  auto it = nodes_.find(item);
  return it == nodes_.end() ? nullptr : &it->second;
}

// An empty device id and IP mark this node as a network row, which renderTree and the menus rely
// on.
QTreeWidgetItem* NetworkTree::addNetwork(const protocol::NetworkInfo& network) {
  auto* item = new QTreeWidgetItem(this, QStringList{qt(networkRowText(network))});
  item->setIcon(0, signalIcon(SignalImage::network));
  nodes_[item] = Node{network.ID, "", "", network.Role, network.Name};
  return item;
}

QTreeWidgetItem* NetworkTree::addComputer(QTreeWidgetItem* parent,
                                          const protocol::NetworkInfo& network,
                                          const protocol::DeviceInfo& device,
                                          const std::string& selfID, const Translate& tr) {
  auto* item = new QTreeWidgetItem(parent, QStringList{qt(computerRowText(device, selfID, tr))});
  item->setIcon(0, signalIcon(computerImage(device)));
  nodes_[item] = Node{network.ID, device.ID, device.IP, device.Role, device.Name};
  return item;
}

void NetworkTree::renderTree(const desktop::State& state, const Translate& tr) {
  // Selection and expansion are read before the rows go, keyed by ids, since the items themselves
  // are replaced.
  const Node selected = selectedNode();
  std::map<std::string, bool> expanded;
  for (const auto& [item, n] : nodes_) {
    if (n.DeviceID.empty()) expanded[n.NetworkID] = item->isExpanded();
  }
  // Updates and signals are held off, so the cleared, half-built tree is neither painted nor
  // reported as a selection change.
  setUpdatesEnabled(false);
  blockSignals(true);
  // The map is emptied first, because clear() deletes the items its keys point to.
  nodes_.clear();
  clear();
  QTreeWidgetItem* reselect = nullptr;
  for (const auto& network : state.Networks) {
    QTreeWidgetItem* row = addNetwork(network);
    if (selected.DeviceID.empty() && !selected.NetworkID.empty() &&
        selected.NetworkID == network.ID)
      reselect = row;
    for (const auto& device : network.Devices) {
      QTreeWidgetItem* child = addComputer(row, network, device, state.Self.ID, tr);
      // A computer is matched by network and device id together, since the same computer can be
      // listed in several networks.
      if (!selected.DeviceID.empty() && selected.NetworkID == network.ID &&
          selected.DeviceID == device.ID)
        reselect = child;
    }
    auto before = expanded.find(network.ID);
    // A network that was not in the old tree is expanded.
    row->setExpanded(before == expanded.end() || before->second);
  }
  // When the selected row no longer exists, nothing is selected after the rebuild.
  if (reselect != nullptr) setCurrentItem(reselect);
  blockSignals(false);
  setUpdatesEnabled(true);
  viewport()->update();
}

}  // namespace velmor::winui
