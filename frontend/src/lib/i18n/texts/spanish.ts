// The Spanish dictionary: its own chunk, loaded when the page is shown in Spanish.

import type { Dictionary } from './english';
import { es as capture } from './es/capture';
import { es as chrome } from './es/chrome';
import { es as cloud } from './es/cloud';
import { es as consultation } from './es/consultation';
import { es as copilotLoop } from './es/copilotLoop';
import { es as copilotPanel } from './es/copilotPanel';
import { es as engine } from './es/engine';
import { es as knowledge } from './es/knowledge';
import { es as library } from './es/library';
import { es as liveRecording } from './es/liveRecording';
import { es as localStt } from './es/localStt';
import { es as mainWindow } from './es/mainWindow';
import { es as onboarding } from './es/onboarding';
import { es as playback } from './es/playback';
import { es as providers } from './es/providers';
import { es as settings } from './es/settings';
import { es as updates } from './es/updates';
import { es as widget } from './es/widget';
import { es as workspace } from './es/workspace';

export const spanishAreas = [
  chrome,
  providers,
  mainWindow,
  capture,
  copilotLoop,
  cloud,
  copilotPanel,
  consultation,
  workspace,
  engine,
  library,
  localStt,
  onboarding,
  playback,
  knowledge,
  liveRecording,
  settings,
  updates,
  widget,
] as const;

export const spanish: Dictionary = Object.freeze(Object.assign({}, ...spanishAreas));
