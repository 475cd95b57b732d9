// Transactions: a connection's messages for one channel, held until commit or
// rollback. Key: the connection's Guid + "_" + channel name.
#include <algorithm>

#include "protocols/message/protocol_qvr_server.h"

// A linear search under Locks(0). It returns the first entry with the key even when that entry is
// inactive, so DoCommit and DoRollback still find a transaction whose commit has begun.
std::shared_ptr<TqvrWSTransaction> TqvrWSProtocol_qvr_Server::GetTransaction(const std::string& aKey) {
  TqvrLockGuard Guard(Locks(0));
  for (const auto& Transaction : FTransactions)
    if (Transaction->ID == aKey) return Transaction;
  return nullptr;
}

bool TqvrWSProtocol_qvr_Server::IsTransactionActive(const std::string& aKey) {
  TqvrLockGuard Guard(Locks(0));
  return std::any_of(FTransactions.begin(), FTransactions.end(),
                     [&](const auto& Transaction) { return Transaction->ID == aKey && Transaction->Active; });
}

void TqvrWSProtocol_qvr_Server::DoStartTransaction(const std::string& aKey) {
  TqvrLockGuard Guard(Locks(0));
  // A key that already has an active transaction is left alone, so a repeated start keeps the
  // records gathered so far. An inactive entry under the same key, one being committed, does not
  // block a new one.
  if (std::any_of(FTransactions.begin(), FTransactions.end(),
                  [&](const auto& Transaction) { return Transaction->ID == aKey && Transaction->Active; }))
    return;
  auto Transaction = std::make_shared<TqvrWSTransaction>();
  Transaction->ID = aKey;
  FTransactions.push_back(std::move(Transaction));
}

void TqvrWSProtocol_qvr_Server::AddToTransaction(const std::string& aKey, TqvrWSConnection* Connection,
                                                 const std::string& aText) {
  std::shared_ptr<TqvrWSTransaction> Active;
  {
    // The list lock is released before the transaction's own lock is taken, so this method never
    // holds both at once.
    TqvrLockGuard Guard(Locks(0));
    for (const auto& Transaction : FTransactions)
      if (Transaction->ID == aKey && Transaction->Active) {
        Active = Transaction;
        break;
      }
  }
  // A closing connection's records would never be committed.
  if (!Active || Connection->Disconnected()) return;
  TqvrLockGuard Guard(Active->Lock);
  // The shared pointer keeps the connection object alive until the commit processes the record.
  Active->Queue.push_back({Connection->shared_from_this(), aText});
}

void TqvrWSProtocol_qvr_Server::DoDeleteTransaction(const std::shared_ptr<TqvrWSTransaction>& Transaction) {
  TqvrLockGuard Guard(Locks(0));
  // Removal is by pointer identity, so other entries with the same key stay in the list.
  FTransactions.erase(std::remove(FTransactions.begin(), FTransactions.end(), Transaction), FTransactions.end());
}

void TqvrWSProtocol_qvr_Server::DoCommit(TqvrWSConnection*, const std::string& aKey) {
  std::shared_ptr<TqvrWSTransaction> Transaction = GetTransaction(aKey);
  if (!Transaction) return;
  {
    TqvrLockGuard Guard(Locks(0));
    // Clearing Active first means texts arriving during the commit are no longer added to this
    // transaction.
    Transaction->Active = false;
  }
  std::deque<TqvrWSTransactionRecord> Records;
  {
    TqvrLockGuard Guard(Transaction->Lock);
    // Swapping the queue out lets the records be processed without holding the transaction's lock.
    Records.swap(Transaction->Queue);
  }
  try {
    // Processed only: held records are neither acknowledged again nor taken to level 2.
    for (const TqvrWSTransactionRecord& Record : Records) DoProcessMessage(Record.Connection.get(), Record.Text);
  } catch (...) {
    // The transaction is removed even when processing throws; the records not yet processed are
    // dropped and the exception passes on.
    DoDeleteTransaction(Transaction);
    throw;
  }
  DoDeleteTransaction(Transaction);
}

void TqvrWSProtocol_qvr_Server::DoRollback(TqvrWSConnection*, const std::string& aKey) {
  std::shared_ptr<TqvrWSTransaction> Transaction = GetTransaction(aKey);
  // A key with no transaction is ignored. Otherwise the held records are discarded unprocessed.
  if (!Transaction) return;
  {
    TqvrLockGuard Guard(Transaction->Lock);
    Transaction->Queue.clear();
  }
  DoDeleteTransaction(Transaction);
}

std::size_t TqvrWSProtocol_qvr_Server::TransactionCount() {
  TqvrLockGuard Guard(Locks(0));
  return FTransactions.size();
}
