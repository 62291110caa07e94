import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { isWidgetRoute } from './routes';
import { App } from './App';

function useHash(): string {
  const [hash, setHash] = useState(window.location.hash);
  useEffect(() => {
    const onChange = () => setHash(window.location.hash);
    window.addEventListener('hashchange', onChange);
    return () => window.removeEventListener('hashchange', onChange);
  }, []);
  return hash;
}

// The widget's code lives in its own chunk; the main window never loads it.
function WidgetRoute() {
  const [Page, setPage] = useState<ComponentType | null>(null);
  useEffect(() => {
    let current = true;
    import('../widget/WidgetPage').then(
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
  return isWidgetRoute(useHash()) ? <WidgetRoute /> : <App />;
}
