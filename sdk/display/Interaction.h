#pragma once

#include <QObject>

class QEvent;

namespace Talvoren {

/// Something that reacts to the input events of a view: mouse, wheel and
/// keys. A view asks its interactions in order; the first that consumes an
/// event ends its way (see GUI::View::dispatchEvent).
class Interaction : public QObject
{
	Q_OBJECT

public:
	explicit Interaction(QObject* parent = nullptr);
	~Interaction() override;

	/// One event of the view, with positions in the view's pixels (y down).
	/// True when the event was consumed.
	virtual bool handleInputEvent(QEvent* event) = 0;
};

}    // namespace Talvoren
