#pragma once

namespace Talvoren {

class DataList;
class DefaultControllerDecorator;
class MainWindowBase;

/// What every panel is: built once by `init` after construction, and told
/// the main window it lives in and the frame (decorator) that shows it, both
/// set by the application before `init` and never owned by the panel.
class Controller
{
public:
	Controller() = default;
	Controller(const Controller&) = delete;
	Controller& operator=(const Controller&) = delete;
	virtual ~Controller() = default;

	/// Builds the panel's contents; called once after construction.
	virtual void init() {}
	/// The application's selection changed (every open panel is told).
	virtual void onSelectedDataChanged(const DataList&) {}

	MainWindowBase* mainWindowBase() const { return m_mainWindow; }
	void setMainWindowBase(MainWindowBase* mainWindow) { m_mainWindow = mainWindow; }
	/// The frame around the panel, or null when it is shown bare.
	DefaultControllerDecorator* getDecorator() const { return m_decorator; }
	void setDecorator(DefaultControllerDecorator* decorator) { m_decorator = decorator; }

private:
	MainWindowBase* m_mainWindow = nullptr;
	DefaultControllerDecorator* m_decorator = nullptr;
};

}    // namespace Talvoren
