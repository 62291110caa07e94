// The English dictionary, put together from the area tables, and the keys
// and dictionary type that every language's table is held to.

import { en as capture } from './en/capture';
import { en as chrome } from './en/chrome';
import { en as cloud } from './en/cloud';
import { en as consultation } from './en/consultation';
import { en as copilotLoop } from './en/copilotLoop';
import { en as copilotPanel } from './en/copilotPanel';
import { en as engine } from './en/engine';
import { en as knowledge } from './en/knowledge';
import { en as library } from './en/library';
import { en as liveRecording } from './en/liveRecording';
import { en as localStt } from './en/localStt';
import { en as mainWindow } from './en/mainWindow';
import { en as onboarding } from './en/onboarding';
import { en as playback } from './en/playback';
import { en as providers } from './en/providers';
import { en as settings } from './en/settings';
import { en as updates } from './en/updates';
import { en as widget } from './en/widget';
import { en as workspace } from './en/workspace';

export const englishAreas = [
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

type UnionToIntersection<U> = (U extends unknown ? (value: U) => void : never) extends (value: infer I) => void
  ? I
  : never;

/** Every key of the page. */
export type TranslationKey = keyof UnionToIntersection<(typeof englishAreas)[number]> & string;

export type Dictionary = Readonly<Record<TranslationKey, string>>;

export const english: Dictionary = Object.freeze(Object.assign({}, ...englishAreas));
