#pragma once
// The special message cards a bubble shows: checklists, polls, places and contacts.

#include "attachments/contact_card.h"
#include "attachments/location_card.h"
#include "attachments/poll_card.h"
