import { ConnectionStatus } from '../../../ui/ConnectionStatus';
import './home.css';

/** What the main window shows until the workspace's screens take its place. */
export function HomeScreen() {
  return (
    <section class="first-screen">
      <h1 class="first-screen__title">Sonvale</h1>
      <ConnectionStatus />
    </section>
  );
}
