#pragma once

#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QMenu;
class QToolButton;

namespace Talvoren {

/// The frame the application puts around a panel: a title bar with the
/// panel's title (or an override), a button that folds the panel away and
/// one that opens a menu filled by the panel's populators. It takes the
/// panel widget over (as its Qt child).
class DefaultControllerDecorator : public QWidget
{
	Q_OBJECT

public:
	DefaultControllerDecorator(QWidget* controller, const QString& title, QWidget* parent = nullptr);
	~DefaultControllerDecorator() override;

	QWidget* controllerWidget() const { return m_controller; }

	/// The title shown: the override when one is set, else the panel's own.
	QString title() const;
	/// An empty text drops the override.
	void setTitleOverride(const QString& title);

	bool isExpanded() const { return m_expanded; }
	/// Shows or folds away the panel below the title bar.
	void setExpanded(bool expanded);

	/// Called with the menu each time the title bar's menu opens, in the order added.
	void addMenuActionPopulator(std::function<void(QMenu&)> populator);
	/// The menu as it would open now.
	void populateMenu(QMenu& menu) const;

signals:
	void expandedChanged(bool expanded);

private:
	void updateTitle();

	QWidget* m_controller;
	QString m_ownTitle;
	QString m_override;
	bool m_expanded = true;
	QLabel* m_title = nullptr;
	QToolButton* m_fold = nullptr;
	QToolButton* m_menuButton = nullptr;
	std::vector<std::function<void(QMenu&)>> m_populators;
};

}    // namespace Talvoren
