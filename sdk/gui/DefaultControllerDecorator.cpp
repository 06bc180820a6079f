/*
 * Wraps a controller widget in a frame with a bar above it: a fold button, a title and a menu
 * button. Clicking fold goes through setExpanded, the same path callers use, so arrow, visibility
 * and expandedChanged stay in step. Menu entries come from registered populators, run afresh at
 * each opening.
 */
#include "sdk/gui/DefaultControllerDecorator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

namespace Talvoren {

DefaultControllerDecorator::DefaultControllerDecorator(QWidget* controller, const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_ownTitle(title)
{
	auto* layout = new QVBoxLayout(this);
	layout->setContentsMargins(2, 2, 2, 2);
	auto* bar = new QHBoxLayout;
	m_fold = new QToolButton(this);
	m_fold->setObjectName("fold");
	m_fold->setArrowType(Qt::DownArrow);
	m_fold->setAutoRaise(true);
	connect(m_fold, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
	bar->addWidget(m_fold);
	m_title = new QLabel(this);
	m_title->setObjectName("title");
	QFont bold = m_title->font();
	bold.setBold(true);
	m_title->setFont(bold);
	// A long title ("Properties of … and …") wraps rather than widen a narrow panel column.
	m_title->setWordWrap(true);
	bar->addWidget(m_title, 1);
	m_menuButton = new QToolButton(this);
	m_menuButton->setObjectName("menu");
	m_menuButton->setText(QStringLiteral("\u2026"));
	m_menuButton->setAutoRaise(true);
	m_menuButton->setPopupMode(QToolButton::InstantPopup);
	auto* menu = new QMenu(m_menuButton);
	// Clearing first keeps entries from piling up over repeated openings and lets populators
	// reflect the current state.
	connect(menu, &QMenu::aboutToShow, this, [this, menu] {
		menu->clear();
		populateMenu(*menu);
	});
	m_menuButton->setMenu(menu);
	// Hidden until the first populator arrives, as the menu would be empty.
	m_menuButton->setVisible(false);
	bar->addWidget(m_menuButton);
	layout->addLayout(bar);
	if (m_controller)
	{
		// Reparenting hands ownership to the decorator, whose destruction deletes the controller
		// with it.
		m_controller->setParent(this);
		layout->addWidget(m_controller);
	}
	updateTitle();
}

DefaultControllerDecorator::~DefaultControllerDecorator() = default;

// An empty override brings the title given at construction back.
QString DefaultControllerDecorator::title() const { return m_override.isEmpty() ? m_ownTitle : m_override; }

void DefaultControllerDecorator::setTitleOverride(const QString& title)
{
	m_override = title;
	updateTitle();
}

void DefaultControllerDecorator::updateTitle()
{
	m_title->setText(title());
	m_title->setVisible(!title().isEmpty());
}

void DefaultControllerDecorator::setExpanded(bool expanded)
{
	// Setting the current state again emits nothing, so a listener that calls back with the same
	// value cannot loop.
	if (expanded == m_expanded)
		return;
	m_expanded = expanded;
	if (m_controller)
		m_controller->setVisible(expanded);
	m_fold->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
	emit expandedChanged(expanded);
}

void DefaultControllerDecorator::addMenuActionPopulator(std::function<void(QMenu&)> populator)
{
	if (!populator)
		return;
	m_populators.push_back(std::move(populator));
	m_menuButton->setVisible(true);
}

void DefaultControllerDecorator::populateMenu(QMenu& menu) const
{
	for (const auto& populator : m_populators)
		populator(menu);
}

}    // namespace Talvoren
