// What the file writer writes and how the fault tests read it back: for each persisted file, the
// number of the write the file now holds, read with the same code the product reads it with.
#pragma once

#include <cstdint>
#include <string>

#include "coordinator/store.h"
#include "core/bytes.h"
#include "core/result.h"
#include "desktop/options.h"
#include "protocol/records.h"
#include "serverlist/envelope.h"

namespace velmor::faults {

inline constexpr char kDirectoryNamespace[] = "faults";
inline constexpr char kNetworkID[] = "lab-id";
inline const std::string kOwnerID(64, 'a');

// The device ID of a 64-byte machine key.
std::string deviceID(core::ByteView key);

// The options the allocation is kept under: the directory cache in dir, a fixed machine key.
desktop::Options allocationOptions(const std::string& dir);
// Write number n of the allocation.
protocol::AllocationReceipt receipt(long n);

// The signer of the directories: its public key, and version v signed, valid now.
core::Bytes directoryRoot();
serverlist::Envelope signedDirectory(std::uint64_t v);

// The owner and the network "lab" it owns, unless they are there already.
core::Error seedDatabase(coordinator::Store& store);

// The write number each file holds now; 0 for what the writer found before its first write
// (no preferences file, the database's first name). A file that cannot be read is an error.
core::Result<long> preferencesVersion(const std::string& root);
core::Result<long> allocationVersion(const std::string& dir);
core::Result<long> directoryVersion(const std::string& dir);
core::Result<long> databaseVersion(const std::string& dir);
// Whether the preferences under the data root say the VPN is off; an error when the file cannot be
// read.
core::Result<bool> preferencesDisabled(const std::string& root);
// The device ID of the key in dir/identity.dat, sealed with the machine secret under
// programData; an error when there is no file or it is damaged.
core::Result<std::string> identityID(const std::string& dir, const std::string& programData);

}  // namespace velmor::faults
