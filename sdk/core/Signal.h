#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace Talvoren {

class SignalBase;
class SignalReceiver;

/// Handle of one connection between a signal and a slot.
///
/// Dropping the handle keeps the connection; it ends when `disconnect` is
/// called, when its receiver disconnects everything (at the latest in the
/// receiver's destructor) or when the signal is destroyed.
class SignalConnection
{
public:
	SignalConnection(SignalBase* signal, SignalReceiver* receiver);
	SignalConnection(const SignalConnection&) = delete;
	SignalConnection& operator=(const SignalConnection&) = delete;

	bool isConnected() const { return m_connected.load(); }
	SignalReceiver* receiver() const;

	/// Ends the connection; returns whether it was connected.
	bool disconnect();

private:
	friend class SignalBase;
	mutable std::mutex m_mutex;
	SignalBase* m_signal;
	SignalReceiver* m_receiver;
	std::atomic<bool> m_connected{true};
};

/// Base of every object whose member slots are connected to signals:
/// its connections end with it, so no slot runs on a destroyed receiver.
class SignalReceiver
{
public:
	SignalReceiver() = default;
	/// A copy starts without connections: they belong to the original.
	SignalReceiver(const SignalReceiver&) {}
	SignalReceiver& operator=(const SignalReceiver&) { return *this; }
	virtual ~SignalReceiver();

	/// Ends every connection made with this receiver.
	void disconnectAll();

	void addConnection(std::shared_ptr<SignalConnection> connection);
	void removeConnection(const SignalConnection* connection);
	size_t numConnections() const;

private:
	mutable std::mutex m_mutex;
	std::vector<std::shared_ptr<SignalConnection>> m_connections;
};

/// The type-independent part of a signal: connection bookkeeping, blocking and
/// the rules of emission.
///
/// - Slots run synchronously on the emitting thread, in the order of connection.
/// - A connection made while the signal emits joins after that emission ends.
/// - An emission requested from inside one of the signal's own slots, on the
///   thread that runs it, is dropped.
/// - No lock of the signal is held while a slot runs: a slot may emit other
///   signals, connect and disconnect, and two threads may emit signals whose
///   slots emit each other without deadlocking. Emissions from several
///   threads are therefore not serialised: a slot connected to a signal that
///   several threads emit runs on them at the same time and guards its own
///   state.
/// - Disconnection: once `disconnect` (of the signal, the handle or the
///   receiver) has returned, every emission that comes to the slot skips it,
///   on any thread, including the running emission that called `disconnect`
///   from one of its slots. An emission on another thread that had already
///   come to the slot may still call it, or be in it: a receiver destroyed
///   while other threads emit to it must see to it that they are done.
/// - A blocked signal delivers nothing.
class SignalBase
{
public:
	SignalBase() = default;
	/// Signals are never copied with their connections.
	SignalBase(const SignalBase&) : SignalBase() {}
	SignalBase& operator=(const SignalBase&) { return *this; }
	virtual ~SignalBase();

	void setBlocked(bool blocked) { m_blocked = blocked; }
	bool isBlocked() const { return m_blocked.load() || m_blockCount.load() > 0; }

	/// Ends every connection of this receiver; returns how many were connected.
	int disconnect(const SignalReceiver* receiver);
	/// Ends one connection; returns whether it was connected.
	bool disconnect(SignalConnection* connection);
	/// Ends every connection.
	void disconnectAll();

	/// Number of live connections.
	size_t numConnections() const;
	/// Whether some thread is delivering an emission of this signal.
	bool isEmitting() const { return m_emissions.load() > 0; }

protected:
	struct EntryBase
	{
		std::shared_ptr<SignalConnection> connection;
		virtual ~EntryBase() = default;
	};

	std::shared_ptr<SignalConnection> addEntry(std::unique_ptr<EntryBase> entry, SignalReceiver* receiver);

	/// Runs `call` for every connected entry under the emission rules above.
	void emitEntries(const std::function<void(EntryBase&)>& call);

private:
	friend class SignalBlocker;
	/// Guards the list of entries only; never held while a slot runs. An
	/// emission calls the entries of a copy taken under it, which keeps each
	/// entry alive while a disconnection removes it from the list.
	mutable std::mutex m_mutex;
	std::vector<std::shared_ptr<EntryBase>> m_entries;
	std::atomic<int> m_emissions{0};
	std::atomic<bool> m_blocked{false};
	std::atomic<int> m_blockCount{0};
};

template <typename... Args>
class SignalImpl : public SignalBase
{
public:
	using Slot = std::function<void(Args...)>;

	/// Connects a slot; an empty slot connects nothing and returns an empty handle.
	std::shared_ptr<SignalConnection> connect(SignalReceiver* receiver, Slot slot)
	{
		if (!slot)
			return {};
		auto entry = std::make_unique<Entry>();
		entry->slot = std::move(slot);
		return addEntry(std::move(entry), receiver);
	}

	std::shared_ptr<SignalConnection> connect(Slot slot) { return connect(nullptr, std::move(slot)); }

	/// Connects a member function of a receiver; a null object connects nothing.
	template <typename T, typename R, typename... MArgs>
	std::shared_ptr<SignalConnection> connect(T* object, R (T::*method)(MArgs...))
	{
		static_assert(std::is_base_of_v<SignalReceiver, T>, "member slots need a SignalReceiver");
		if (!object)
			return {};
		return connect(static_cast<SignalReceiver*>(object), [object, method](Args... args) { (object->*method)(args...); });
	}

	void emitSignal(Args... args)
	{
		emitEntries([&](EntryBase& e) { static_cast<Entry&>(e).slot(args...); });
	}
	void operator()(Args... args) { emitSignal(args...); }

private:
	struct Entry : EntryBase
	{
		Slot slot;
	};
};

template <typename... Args>
using Signal = SignalImpl<Args...>;

/// Blocks a signal while it lives; blockers nest.
class SignalBlocker
{
public:
	explicit SignalBlocker(SignalBase& signal);
	~SignalBlocker();
	SignalBlocker(const SignalBlocker&) = delete;
	SignalBlocker& operator=(const SignalBlocker&) = delete;

private:
	SignalBase& m_signal;
};

/// Collapses bursts of emissions: while a hold is open, emissions are
/// remembered and the last one is delivered once when the outermost hold ends.
template <typename... Args>
class SignalDebouncer
{
public:
	explicit SignalDebouncer(SignalImpl<Args...>& signal) : m_signal(signal) {}

	void emitSignal(Args... args)
	{
		if (m_holds > 0)
		{
			m_pending = [this, tuple = std::make_tuple(std::decay_t<Args>(args)...)]() {
				std::apply([this](auto&&... a) { m_signal.emitSignal(a...); }, tuple);
			};
			return;
		}
		m_signal.emitSignal(args...);
	}

	void hold() { ++m_holds; }
	void release()
	{
		if (m_holds == 0 || --m_holds > 0)
			return;
		if (auto pending = std::move(m_pending))
		{
			m_pending = nullptr;
			pending();
		}
	}

	/// Scope in which emissions are collapsed.
	class Hold
	{
	public:
		explicit Hold(SignalDebouncer& d) : m_d(d) { m_d.hold(); }
		~Hold() { m_d.release(); }
		Hold(const Hold&) = delete;
		Hold& operator=(const Hold&) = delete;

	private:
		SignalDebouncer& m_d;
	};

private:
	SignalImpl<Args...>& m_signal;
	int m_holds = 0;
	std::function<void()> m_pending;
};

}    // namespace Talvoren
