#pragma once
#include "OrvoLib/AttrContainer.h"
#include "OrvoLib/Attribute.h"
#include "OrvoLib/Exceptions.h"
#include "OrvoLib/Models.h"
#include "OrvoLib/Observer.h"
#include "OrvoLib/Persistence.h"
#include "OrvoLib/PlaneFit.h"
