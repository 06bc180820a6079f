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

std::shared_ptr<SignalConnection> SignalBase::addEntry(std::unique_ptr<EntryBase> entry, SignalReceiver* receiver)
{
	auto connection = std::make_shared<SignalConnection>(this, receiver);
	entry->connection = connection;
	{
		std::lock_guard lock(m_mutex);
		if (m_emitting)
			m_pending.push_back(std::move(entry));
		else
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
		if (!m_emitting)
			compactConnections();
	}
	if (receiver)
		receiver->removeConnection(connection);
	return wasConnected;
}

int SignalBase::disconnect(const SignalReceiver* receiver)
{
	std::vector<SignalConnection*> matching;
	{
		std::lock_guard lock(m_mutex);
		for (auto* list : {&m_entries, &m_pending})
			for (auto& e : *list)
				if (e->connection->receiver() == receiver && e->connection->isConnected())
					matching.push_back(e->connection.get());
	}
	int count = 0;
	for (SignalConnection* c : matching)
		count += disconnect(c) ? 1 : 0;
	return count;
}

void SignalBase::disconnectAll()
{
	std::vector<std::shared_ptr<SignalConnection>> connections;
	{
		std::lock_guard lock(m_mutex);
		for (auto* list : {&m_entries, &m_pending})
			for (auto& e : *list)
			{
				std::lock_guard clock(e->connection->m_mutex);
				e->connection->m_connected = false;
				e->connection->m_signal = nullptr;
				connections.push_back(e->connection);
			}
		if (!m_emitting)
		{
			m_entries.clear();
			m_pending.clear();
		}
	}
	for (auto& c : connections)
		if (SignalReceiver* r = c->m_receiver)
			r->removeConnection(c.get());
}

size_t SignalBase::numConnections() const
{
	std::lock_guard lock(m_mutex);
	size_t n = 0;
	for (auto* list : {&m_entries, &m_pending})
		for (auto& e : *list)
			n += e->connection->isConnected() ? 1 : 0;
	return n;
}

void SignalBase::compactConnections()
{
	std::lock_guard lock(m_mutex);
	for (auto& e : m_pending)
		m_entries.push_back(std::move(e));
	m_pending.clear();
	std::erase_if(m_entries, [](const auto& e) { return !e->connection->isConnected(); });
}

void SignalBase::emitEntries(const std::function<void(EntryBase&)>& call)
{
	if (isBlocked())
		return;
	// A slot that makes its own signal emit again would recurse: drop that emission.
	if (m_emitting.load() && m_emittingThread.load() == std::this_thread::get_id())
		return;

	std::lock_guard emitLock(m_emitMutex);
	{
		std::lock_guard lock(m_mutex);
		m_emitting = true;
		m_emittingThread = std::this_thread::get_id();
	}
	struct EndEmission
	{
		SignalBase* self;
		~EndEmission()
		{
			std::lock_guard lock(self->m_mutex);
			self->m_emitting = false;
			self->m_emittingThread = std::thread::id{};
			self->compactConnections();
		}
	} end{this};

	// Only this thread changes the main list while m_emitting is set (connections
	// made meanwhile wait in m_pending), so indices stay valid across slot calls.
	size_t count;
	{
		std::lock_guard lock(m_mutex);
		count = m_entries.size();
	}
	for (size_t i = 0; i < count; ++i)
	{
		EntryBase* entry;
		{
			std::lock_guard lock(m_mutex);
			if (i >= m_entries.size())
				break;
			entry = m_entries[i].get();
		}
		if (entry->connection->isConnected() && !isBlocked())
			call(*entry);
	}
}

SignalBlocker::SignalBlocker(SignalBase& signal)
	: m_signal(signal)
{
	++m_signal.m_blockCount;
}

SignalBlocker::~SignalBlocker() { --m_signal.m_blockCount; }

}    // namespace Talvoren
