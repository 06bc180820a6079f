#include "sdk/core/Signal.h"

#include <algorithm>

namespace Talvoren {

SignalConnection::SignalConnection(SignalBase* signal, SignalReceiver* receiver)
	: m_signal(signal)
	, m_receiver(receiver)
{
}

SignalReceiver* SignalConnection::receiver() const
{
	std::lock_guard lock(m_mutex);
	return m_receiver;
}

bool SignalConnection::disconnect()
{
	SignalBase* signal = nullptr;
	{
		std::lock_guard lock(m_mutex);
		signal = m_signal;
	}
	if (signal)
		return signal->disconnect(this);
	return m_connected.exchange(false);
}

SignalReceiver::~SignalReceiver() { disconnectAll(); }

void SignalReceiver::disconnectAll()
{
	std::vector<std::shared_ptr<SignalConnection>> connections;
	{
		std::lock_guard lock(m_mutex);
		connections.swap(m_connections);
	}
	for (auto& c : connections)
		c->disconnect();
}

void SignalReceiver::addConnection(std::shared_ptr<SignalConnection> connection)
{
	std::lock_guard lock(m_mutex);
	m_connections.push_back(std::move(connection));
}

void SignalReceiver::removeConnection(const SignalConnection* connection)
{
	std::lock_guard lock(m_mutex);
	std::erase_if(m_connections, [&](const auto& c) { return c.get() == connection; });
}

size_t SignalReceiver::numConnections() const
{
	std::lock_guard lock(m_mutex);
	return m_connections.size();
}

SignalBase::~SignalBase() { disconnectAll(); }

namespace {

/// The signals whose emission the calling thread is delivering, innermost
/// last: what tells a signal emitted from one of its own slots on this
/// thread, without a lock that another thread's emission would hold.
thread_local std::vector<const SignalBase*> emittingOnThisThread;

}    // namespace

std::shared_ptr<SignalConnection> SignalBase::addEntry(std::unique_ptr<EntryBase> entry, SignalReceiver* receiver)
{
	auto connection = std::make_shared<SignalConnection>(this, receiver);
	entry->connection = connection;
	{
		// A running emission calls the entries it copied before: this one
		// waits for the next.
		std::lock_guard lock(m_mutex);
		m_entries.push_back(std::move(entry));
	}
	if (receiver)
		receiver->addConnection(connection);
	return connection;
}

bool SignalBase::disconnect(SignalConnection* connection)
{
	if (!connection)
		return false;
	bool wasConnected = false;
	SignalReceiver* receiver = nullptr;
	{
		std::lock_guard lock(m_mutex);
		{
			std::lock_guard clock(connection->m_mutex);
			if (connection->m_signal != this)
				return false;
			wasConnected = connection->m_connected.exchange(false);
			receiver = connection->m_receiver;
			// The handle may outlive the signal: a later disconnect must not reach back into it.
			connection->m_signal = nullptr;
		}
		// Emissions under way hold their own copy of the entry.
		std::erase_if(m_entries, [&](const auto& e) { return e->connection.get() == connection; });
	}
	if (receiver)
		receiver->removeConnection(connection);
	return wasConnected;
}

int SignalBase::disconnect(const SignalReceiver* receiver)
{
	std::vector<std::shared_ptr<SignalConnection>> matching;
	{
		std::lock_guard lock(m_mutex);
		for (auto& e : m_entries)
			if (e->connection->receiver() == receiver && e->connection->isConnected())
				matching.push_back(e->connection);
	}
	int count = 0;
	for (const auto& c : matching)
		count += disconnect(c.get()) ? 1 : 0;
	return count;
}

void SignalBase::disconnectAll()
{
	std::vector<std::shared_ptr<SignalConnection>> connections;
	{
		std::lock_guard lock(m_mutex);
		for (auto& e : m_entries)
		{
			std::lock_guard clock(e->connection->m_mutex);
			e->connection->m_connected = false;
			e->connection->m_signal = nullptr;
			connections.push_back(e->connection);
		}
		m_entries.clear();
	}
	for (auto& c : connections)
		if (SignalReceiver* r = c->receiver())
			r->removeConnection(c.get());
}

size_t SignalBase::numConnections() const
{
	std::lock_guard lock(m_mutex);
	size_t n = 0;
	for (auto& e : m_entries)
		n += e->connection->isConnected() ? 1 : 0;
	return n;
}

void SignalBase::emitEntries(const std::function<void(EntryBase&)>& call)
{
	if (isBlocked())
		return;
	// A slot that makes its own signal emit again would recurse: drop that emission.
	auto& emitting = emittingOnThisThread;
	if (std::find(emitting.begin(), emitting.end(), this) != emitting.end())
		return;

	// The slots run on a copy of the list, with no lock held: a slot that
	// makes another signal emit, whose slots make this one emit on another
	// thread, would otherwise hold the two signals' locks in both orders.
	std::vector<std::shared_ptr<EntryBase>> entries;
	{
		std::lock_guard lock(m_mutex);
		entries = m_entries;
	}
	if (entries.empty())
		return;

	struct Emission
	{
		SignalBase* self;
		std::vector<const SignalBase*>& emitting;
		Emission(SignalBase* s, std::vector<const SignalBase*>& e) : self(s), emitting(e)
		{
			emitting.push_back(self);
			++self->m_emissions;
		}
		~Emission()
		{
			--self->m_emissions;
			emitting.erase(std::find(emitting.begin(), emitting.end(), self));
		}
		Emission(const Emission&) = delete;
		Emission& operator=(const Emission&) = delete;
	} emission(this, emitting);

	// A connection is looked at just before its slot is called, so that one
	// ended by an earlier slot (or by another thread meanwhile) is skipped.
	for (const auto& entry : entries)
		if (entry->connection->isConnected() && !isBlocked())
			call(*entry);
}

SignalBlocker::SignalBlocker(SignalBase& signal)
	: m_signal(signal)
{
	++m_signal.m_blockCount;
}

SignalBlocker::~SignalBlocker() { --m_signal.m_blockCount; }

}    // namespace Talvoren
