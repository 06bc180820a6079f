#pragma once

#include "sdk/gui/TrackedSharedImageSetPropertiesEditor.h"

#include <QWidget>

class QPushButton;

namespace Talvoren {

/// The panel of `TrackedSharedImageSetPropertiesAlgorithm`: the properties
/// form and a "Revert" button that undoes every edit made since the panel
/// was opened.
class TrackedSharedImageSetProperties : public QWidget, public TrackedSharedImageSetPropertiesEditor
{
	Q_OBJECT

public:
	/// Throws std::invalid_argument for an algorithm without image sets.
	explicit TrackedSharedImageSetProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm, QWidget* parent = nullptr);
	~TrackedSharedImageSetProperties() override;

	void init() override;

	QPushButton* revertButton() const { return m_revert; }

private:
	QPushButton* m_revert = nullptr;
};

}    // namespace Talvoren
