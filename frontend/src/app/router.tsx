// Which page a window shows. Both windows load this page: the route
// "#/widget" is the widget window, whose code sits in a chunk of its own that
// the main window never loads; anything else is the main window, which shows
// one screen at a time, named by `currentScreen`. The main window's screens
// are not in the address: it is never navigated by URL, and its state lives
// in the stores, not in the screen that happens to show it.

import { signal } from '@preact/signals';
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { windowLabelForHash } from '../lib/bridge';
import { App } from './App';
import { HomeScreen } from './screens/home/HomeScreen';

/** The main window's screens. */
export type MainScreen = 'home';

const MAIN_SCREENS: Readonly<Record<MainScreen, ComponentType>> = {
  home: HomeScreen,
};

export const currentScreen = signal<MainScreen>('home');

export function showScreen(screen: MainScreen): void {
  currentScreen.value = screen;
}

function CurrentScreen() {
  const Screen = MAIN_SCREENS[currentScreen.value];
  return <Screen />;
}

function useHash(): string {
  const [hash, setHash] = useState(window.location.hash);
  useEffect(() => {
    const onChange = () => setHash(window.location.hash);
    window.addEventListener('hashchange', onChange);
    return () => window.removeEventListener('hashchange', onChange);
  }, []);
  return hash;
}

function WidgetRoute() {
  const [Page, setPage] = useState<ComponentType | null>(null);
  useEffect(() => {
    let current = true;
    import('./screens/widget/WidgetPage').then(
      (module) => {
        if (current) setPage(() => module.WidgetPage);
      },
      (error: unknown) => console.error('[app] could not load the widget page:', error),
    );
    return () => {
      current = false;
    };
  }, []);
  return Page ? <Page /> : null;
}

export function Root() {
  if (windowLabelForHash(useHash()) === 'widget') return <WidgetRoute />;
  return (
    <App>
      <CurrentScreen />
    </App>
  );
}
